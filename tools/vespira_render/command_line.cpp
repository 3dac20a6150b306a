/*
 * Turns the argument list into an Options and holds the help text and the frame numbering of file
 * names. parseCommandLine reads the arguments in one pass, checking each value by itself, and only
 * then tests how the options fit together, so their order on the command line does not matter.
 * Nothing here opens a file: names are judged by their ending and by whether they hold the frame
 * field. Every refusal is a UsageError that quotes what was typed.
 */
#include "tools/vespira_render/command_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tools/vespira_render/image_files.hpp"

namespace vespira_render {

namespace {

// Four characters long, which frameName relies on when it replaces exactly 4; change both
// together.
constexpr const char* kFrameField = "####";

// The whole string must be a number: "12x", "", " 12" and "+12" give nothing, and so does a value
// too large for long long. A leading minus is accepted, which parseFrames needs for negative
// bounds.
std::optional<long long> integer(const std::string& s) {
    long long v = 0;
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(begin, end, v);
    if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

// As with integer, trailing text is refused. strtod also accepts "inf" and "nan" and turns "1e999"
// into infinity, so the finite test keeps all of these out of the time and scale.
std::optional<double> real(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Splits at the first x, so "1920x1080x2" leaves "1080x2" as the height, which integer refuses.
void parseSize(Options& o, const std::string& value) {
    const std::size_t x = value.find('x');
    const std::optional<long long> w = x == std::string::npos ? std::nullopt : integer(value.substr(0, x));
    const std::optional<long long> h = x == std::string::npos ? std::nullopt : integer(value.substr(x + 1));
    if (!w || !h || *w < 1 || *h < 1)
        throw UsageError("--size " + value + ": expected WIDTHxHEIGHT in whole pixels, e.g. 1920x1080");
    // Each side is held to the limit first, so the product cannot overflow and the casts to int
    // below lose nothing. The render scale is not considered here, since --scale may still follow;
    // planFrames tests the scaled size.
    if (*w > kMaxPixels || *h > kMaxPixels || *w * *h > kMaxPixels)
        throw UsageError("--size " + value + ": " + kOverLimit);
    o.sizeGiven = true;
    o.width = static_cast<int>(*w);
    o.height = static_cast<int>(*h);
}

// The search for the separating dash skips a leading minus. In "-5--1" it finds the dash at index
// 2, leaving "-5" and "-1"; a lone "-5" has no second dash and is refused. Equal bounds such as
// "7-7" are a valid range of one frame.
void parseFrames(Options& o, const std::string& value) {
    // A-B, either bound may be negative: "-5-3", "-5--1".
    const std::size_t dash = value.find('-', value.empty() || value[0] != '-' ? 0 : 1);
    const std::optional<long long> a = dash == std::string::npos ? std::nullopt : integer(value.substr(0, dash));
    const std::optional<long long> b = dash == std::string::npos ? std::nullopt : integer(value.substr(dash + 1));
    if (!a || !b || *a > *b)
        throw UsageError("--frames " + value + ": expected FIRST-LAST, whole frames with FIRST at most LAST");
    o.range = true;
    o.first = *a;
    o.last = *b;
}

}  // namespace

// The text is one literal, with the defaults and the pixel limit written out by hand, so a change
// to an option, a default or a limit has to be repeated here.
std::string usage() {
    return "usage: vespira-render [options] -o FILE.exr|FILE.png [-o FILE ...]\n"
           "       vespira-render --list\n"
           "\n"
           "Loads the Quorvane Vespira OFX bundle as a host does and writes what it renders.\n"
           "\n"
           "  -o, --output FILE     write FILE (.exr: 32-bit float RGBA, premultiplied;\n"
           "                        .png: 16-bit RGBA, straight alpha); #### becomes the\n"
           "                        frame number, zero-padded (sky.####.exr); give -o\n"
           "                        again to write more files from the same render\n"
           "  --set NAME=VALUE      set a parameter by the name hosts save it under; a\n"
           "                        choice by option label or index, a boolean as 0, 1,\n"
           "                        true or false (repeatable)\n"
           "  --list                print every parameter with its label, default, range\n"
           "                        or options and hint, as the plug-in describes them\n"
           "  --plate FILE          Source from an image (.exr read as linear, .png as\n"
           "                        sRGB; #### becomes the frame number); without it a\n"
           "                        black opaque frame\n"
           "  --size WxH            size of the black frame (default 1920x1080)\n"
           "  --time T              render the frame at time T (default 0)\n"
           "  --frames A-B          render frames A to B, one file each\n"
           "  --scale S             render scale for proxies (default 1): the frame is\n"
           "                        rendered at S times its size; plate, mask and\n"
           "                        protection images are resized to match (area mean)\n"
           "  --mask FILE           Mask input (renders in the general context), of the\n"
           "                        frame's size\n"
           "  --protection FILE     Protection input (general context), of the frame's size\n"
           "  --stretch-mattes      let a mask or protection image of another size than\n"
           "                        the frame be stretched over it instead of refused\n"
           "  --threads N           threads that compress the files (default: one per\n"
           "                        processor)\n"
           "  --bundle PATH         another bundle: its .ofx file or its .ofx.bundle folder\n"
           "  -h, --help            this text\n"
           "\n"
           "The input encoding follows the first output file (\"Linear Rec.709\" for .exr,\n"
           "\"sRGB / Rec.709\" for .png) unless --set encoding=... says otherwise; a plate,\n"
           "or another output, of the other file type is converted from or to it. With an\n"
           "encoding set by hand, files are taken to hold values in that encoding and\n"
           "nothing is converted.\n"
           "\n"
           "An EXR's header declares the primaries and white point of the encoding it\n"
           "holds: Rec.709 for the three Rec.709 encodings, DaVinci Wide Gamut, ACES AP1\n"
           "(with the ACES white) for ACEScct and ACEScg, Rec.2020; every encoding has\n"
           "them. A PNG declares sRGB when it holds \"sRGB / Rec.709\", else nothing. An EXR\n"
           "plate's data window is the frame rendered; the output keeps its data and\n"
           "display windows.\n"
           "\n"
           "Before the first frame is rendered, every output folder is checked for\n"
           "writing, every plate, mask and protection file of the range for reading, and\n"
           "every frame for the plug-in's limit of 16,777,216 pixels. Only headers are\n"
           "read ahead: damaged pixel data, or values the plug-in refuses, stop a range at\n"
           "that frame, with the frames before it complete.\n"
           "\n"
           "Each file is written under a temporary dot-name in its folder and renamed\n"
           "into place once complete, so a frame's name never holds part of a file.\n"
           "\n"
           "Exit status: 0 done, 1 a file or the plug-in failed, 2 a bad command line or\n"
           "parameter value; interrupted by SIGINT or SIGTERM, the command removes its\n"
           "unfinished files and ends by that signal (130 or 143 in a shell).\n";
}

// Any run of four or more # counts, wherever it stands in the path, folders included.
bool hasFrameField(const std::string& pattern) { return pattern.find(kFrameField) != std::string::npos; }

// Pads to at least four characters, sign included: 7 gives 0007, -5 gives -005, and 12345 keeps
// all its digits. Every field in the pattern is replaced, so "########" with frame 7 becomes
// "00070007". A pattern without the field is returned unchanged.
std::string frameName(const std::string& pattern, long long frame) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04lld", frame);
    std::string out = pattern;
    // The search resumes behind the inserted digits, whose length can differ from the four
    // characters they replace.
    for (std::size_t at = out.find(kFrameField); at != std::string::npos;
         at = out.find(kFrameField, at + std::char_traits<char>::length(digits)))
        out.replace(at, 4, digits);
    return out;
}

// Throws UsageError at the first problem. When an option is repeated the last value wins, except
// that -o and --set collect theirs in the order given.
Options parseCommandLine(const std::vector<std::string>& args) {
    Options o;
    std::string timeGiven;  // as typed, for the message
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        // Only long options take a value after an equals sign, and only the first one splits:
        // "--set=a=b" gives the option --set and the value "a=b".
        if (arg.rfind("--", 0) == 0) {
            const std::size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                inlineValue = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
            }
        }
        // Taking the value from the next argument advances the loop index, so each branch must
        // call this no more than once. The next argument is taken whatever it looks like, which is
        // what lets "--time -5" work.
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "--list") {
            o.list = true;
        } else if (arg == "-o" || arg == "--output") {
            o.outputs.push_back(value());
        } else if (arg == "--set") {
            o.sets.push_back(value());
        } else if (arg == "--plate") {
            o.plate = value();
        } else if (arg == "--mask") {
            o.mask = value();
        } else if (arg == "--protection") {
            o.protection = value();
        } else if (arg == "--bundle") {
            o.bundle = value();
        } else if (arg == "--size") {
            parseSize(o, value());
        } else if (arg == "--time") {
            // The value is kept in a variable because the message needs it too, and a second call
            // would consume another argument.
            const std::string v = value();
            const std::optional<double> t = real(v);
            if (!t) throw UsageError("--time " + v + ": not a number");
            timeGiven = v;
            o.timeGiven = true;
            o.time = *t;
        } else if (arg == "--frames") {
            parseFrames(o, value());
        } else if (arg == "--scale") {
            const std::string v = value();
            const std::optional<double> s = real(v);
            // There is no upper bound here, because what a scale may be depends on the frame's
            // size; planFrames applies the pixel limit to the scaled frame.
            if (!s || *s <= 0.0) throw UsageError("--scale " + v + ": expected a number above 0, e.g. 0.5");
            o.scale = *s;
        } else if (arg == "--threads") {
            const std::string v = value();
            const std::optional<long long> n = integer(v);
            // The bounds also keep the cast to int below exact.
            if (!n || *n < 1 || *n > 1024) throw UsageError("--threads " + v + ": expected a whole number from 1 to 1024");
            o.threads = static_cast<int>(*n);
        } else if (arg == "--stretch-mattes") {
            o.stretchMattes = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // Reached only when no known option matched, so the dash merely chooses the wording: a
            // lone "-" is called an unknown option, an empty argument an unexpected one.
            throw UsageError("unknown option " + arg + " (--help lists the options)");
        } else {
            throw UsageError("unexpected argument " + arg + " (--help lists the options)");
        }
    }
    // Help and the list need no output file, so the checks below are skipped. The loop has still
    // read the whole line, so an unknown option beside --help is an error.
    if (o.help || o.list) return o;

    if (o.outputs.empty()) throw UsageError("no output file: give -o FILE.exr or -o FILE.png");
    for (std::size_t i = 0; i < o.outputs.size(); ++i) {
        const std::string& output = o.outputs[i];
        if (!fileTypeOf(output)) throw UsageError("output " + output + ": the name must end in .exr or .png");
        for (std::size_t j = 0; j < i; ++j)
            if (o.outputs[j] == output) throw UsageError("output " + output + " is given twice");
    }
    // Tested through timeGiven rather than the value, because "--time 0" equals the default and
    // would go unnoticed.
    if (o.range && o.timeGiven) throw UsageError("--time and --frames both choose the frames: give one");
    if (o.sizeGiven && !o.plate.empty()) throw UsageError("--size and --plate both give the frame size: give one");
    // A range of a single frame, such as 5-5, may do without the field, since nothing would be
    // written twice. Inputs are not held to this: one plate or matte can serve every frame.
    for (const std::string& output : o.outputs)
        if (o.range && o.first != o.last && !hasFrameField(output))
            throw UsageError("output " + output + ": a frame range needs #### in the name, one file per frame");
    for (const std::string* input : {&o.plate, &o.mask, &o.protection})
        if (!input->empty() && !fileTypeOf(*input))
            throw UsageError(*input + ": unsupported image (the name must end in .exr or .png)");
    // A name numbered by frame would take the rounded frame, and a later
    // whole frame would write over it or read the same input.
    if (o.timeGiven && o.time != std::floor(o.time)) {
        std::vector<const std::string*> names;
        for (const std::string& output : o.outputs) names.push_back(&output);
        // Inputs that were not given are empty strings, which hold no field, so they pass the loop
        // below without a test of their own.
        names.insert(names.end(), {&o.plate, &o.mask, &o.protection});
        for (const std::string* name : names)
            if (hasFrameField(*name))
                throw UsageError("--time " + timeGiven + " is not a whole frame, and " + *name +
                                 " numbers files by frame: give a whole --time or a name without ####");
    }
    return o;
}

}  // namespace vespira_render
