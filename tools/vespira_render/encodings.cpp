/*
 * Ties a file type to the encoding label assumed for it, and an encoding label to the
 * chromaticities an EXR gets, through one fixed table.
 */
#include "tools/vespira_render/encodings.hpp"

namespace vespira_render {

namespace {

constexpr Primaries kRec709{{0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.3290f}};
constexpr Primaries kRec2020{{0.708f, 0.292f}, {0.170f, 0.797f}, {0.131f, 0.046f}, {0.3127f, 0.3290f}};
// ACES white, as ACEScg and ACEScct files declare it.
constexpr Primaries kAcesAp1{{0.713f, 0.293f}, {0.165f, 0.830f}, {0.128f, 0.044f}, {0.32168f, 0.33767f}};
// Blue has a negative y because this gamut's blue primary lies outside the real colours.
constexpr Primaries kDavinciWideGamut{{0.8000f, 0.3130f}, {0.1682f, 0.9877f}, {0.0790f, -0.1155f}, {0.3127f, 0.3290f}};

// Labels that differ only in transfer curve share one set of primaries.
struct Known {
    const char* label;
    const Primaries* primaries;
};

// The option labels of the plug-in's `encoding` parameter.
constexpr Known kKnown[] = {
    {"Gamma 2.4 / Rec.709", &kRec709},
    {"sRGB / Rec.709", &kRec709},
    {"Linear Rec.709", &kRec709},
    {"DaVinci Wide Gamut / Intermediate", &kDavinciWideGamut},
    {"ACEScct", &kAcesAp1},
    {"ACEScg", &kAcesAp1},
    {"Linear Rec.2020", &kRec2020},
};

}  // namespace

const char* naturalEncoding(FileType type) { return type == FileType::exr ? "Linear Rec.709" : "sRGB / Rec.709"; }

// The label must match to the letter; with no match writeExr leaves the chromaticities out of the
// header.
std::optional<Primaries> primariesOf(const std::string& encodingLabel) {
    for (const Known& k : kKnown)
        if (encodingLabel == k.label) return *k.primaries;
    return std::nullopt;
}

}  // namespace vespira_render
