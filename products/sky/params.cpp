/*
 * Builds the table of user settings for the sky: identifiers, labels, defaults, limits and hint
 * texts. The list is made of constants, so two calls give equal tables. Other code looks values up
 * by the identifier strings, as the population cache does with its eight settings, so those
 * strings are the link between this table and the renderer. The defaults and limits also bound the
 * work and keep divisors in the sky models away from zero.
 */
#include <stdexcept>

#include "orvanta/families.hpp"
#include "orvanta/params.hpp"

namespace orvanta {

// Returns a new vector that the caller owns, in the order written here. Treat identifiers as
// fixed: measuredKey in measured.hpp names vespira_density, vespira_seed, vespira_milky_width,
// vespira_milky_rotation, vespira_dust, vespira_dust_filaments, vespira_color and vespira_warmth,
// so renaming one here alone would break that match. A new setting that changes which stars are
// generated must join that key too, or a cached population would be reused after it changes.
// Choices are stored by position: the galaxy model tests for type 1, the place of "Elliptical", so
// add new forms at the end.
std::vector<ParamDef> vespiraParams(Product product) {
    // Another product raises std::invalid_argument instead of getting an empty list. In the
    // entries below, numbers give the default, then the lower and upper limit: the field of view
    // starts at 55 within 5 to 120. Choices give the default's index, and toggles use 1.0 for on.
    // Band width and galaxy radius have lower limits above 0 because the models divide by them.
    // Star population scales the candidate count: 0 gives none, 0.8 gives 1,326,543 and 2.0 about
    // 3.3 million. Adjacent hint strings are joined as they stand, so a piece needs its trailing
    // space.
    if (product != Vespira) throw std::invalid_argument("Not Vespira");
    // Hints are stored text and stay as written, "at1080" included.
    return {
        choice("vespira_output", "Output", {"Composite", "Sky layer (RGBA)"}, 0,
               "Composite adds linear sky light to the source. Sky layer returns transparent "
               "emissive support with premultiplied radiance preserved; use masks to place it."),
        number("vespira_strength", "Sky strength", 1.0, 0.0, 4.0,
               "Overall linear radiance multiplier. Zero removes the generated sky."),
        number("vespira_exposure", "Sky exposure (stops)", 0.0, -8.0, 8.0,
               "Exposure applied to generated radiance only; HDR values remain unclipped."),
        number("vespira_density", "Star population", 0.8, 0.0, 2.0,
               "Density of a stable procedural spherical population; not a named-star catalog."),
        number("vespira_seed", "Sky seed", 73.0, 0.0, 1000000.0,
               "Select repeatable stars, dust and cloud structure. Camera movement does not "
               "regenerate positions."),
        number("vespira_size", "Star core FWHM", 1.8, 0.5, 6.0,
               "Core optical width in pixels at1080 picture height. Proxy and pixel-aspect scaling "
               "preserve the same display footprint."),
        number("vespira_seeing", "Optical seeing", 0.3, 0.0, 2.0,
               "Additional smooth optical blur, separate from brightness scintillation; not a "
               "measured atmosphere model."),
        number("vespira_halo", "Optical wings", 0.14, 0.0, 0.6,
               "Flux fraction in broader smooth PSF wings. No graphic star spikes are added."),
        number("vespira_color", "Stellar color variation", 0.55, 0.0, 1.0,
               "Variation around white using broad blackbody-inspired RGB colors; not a recovered "
               "spectrum."),
        number("vespira_warmth", "Population warmth", 0.5, 0.0, 1.0,
               "Warmer or cooler photographic balance for the generated stellar population."),
        number("vespira_twinkle", "Twinkle amplitude", 0.22, 0.0, 1.0,
               "Bounded, temporally correlated stellar intensity changes. Zero keeps every star "
               "steady."),
        number("vespira_twinkle_speed", "Twinkle speed", 1.0, 0.0, 5.0,
               "Speed of the continuous scintillation signal. Zero freezes its state; changing "
               "frame order never changes it."),
        number(
            "vespira_shutter", "Exposure fraction", 0.5, 0.0, 1.0,
            "Frame exposure averaging attenuates rapid twinkle without changing star positions."),
        number("vespira_yaw", "Camera yaw", 0.0, -180.0, 180.0,
               "Rotate the perspective camera across the fixed stellar sphere."),
        number("vespira_pitch", "Camera pitch", 0.0, -89.9, 89.9,
               "Tilt the perspective camera within the fixed stellar sphere."),
        number("vespira_roll", "Camera roll", 0.0, -180.0, 180.0,
               "Rotate the projected sky and its optical positions together."),
        number("vespira_fov", "Vertical field of view", 55.0, 5.0, 120.0,
               "Rectilinear camera field of view in degrees; horizontal coverage follows display "
               "aspect and PAR."),
        toggle(
            "vespira_lens_coupled", "Lens-coupled star brightness", 1.0,
            "Photographic sky 1.0 only. Stars brighten with longer lenses and dim with wider "
            "ones, as in a camera at a fixed f-number; sky glow is unaffected. Both settings "
            "match at the default 55\u00b0 field of view. Off makes field of view framing only."),
        toggle("vespira_lens_depth", "Fainter stars with longer lenses", 0.0,
               "Photographic sky 1.0 with lens-coupled brightness only. Narrower fields reach "
               "fainter stars, as longer lenses do, and the unresolved glow gives up their light. "
               "Where stars would crowd, as toward the galactic centre, fewer are added. No effect "
               "at 55\u00b0 or wider."),
        number("vespira_milky_way", "Milky Way strength", 0.8, 0.0, 3.0,
               "Diffuse star clouds and bulge behind the resolved stellar population."),
        toggle("vespira_faint_glow", "Integrated faint starlight", 0.0,
               "Photographic sky 1.0 only. Adds the light of stars too faint to see individually "
               "wherever the star counts hold more than the photographic glow, mostly away from "
               "the Milky Way. The same sky then keeps its light as longer lenses resolve fainter "
               "stars, but the dark sky between stars lifts, as in an unprocessed exposure. Off "
               "matches processed astrophotographs."),
        number("vespira_milky_width", "Milky Way width", 8.0, 2.0, 20.0,
               "Angular width in degrees of the procedural galactic band."),
        number("vespira_milky_rotation", "Galactic plane rotation", -34.0, -180.0, 180.0,
               "Orientation of the fixed galactic plane relative to the zero-angle camera."),
        number("vespira_dust", "Dust-lane depth", 0.7, 0.0, 1.5,
               "Attenuation in irregular branching galactic dust lanes."),
        toggle("vespira_dust_filaments", "Flowing dust filaments", 1.0,
               "Photographic sky 1.0 only. Adds the long, flowing dust lanes and filaments of "
               "model 0.6 to the patchy dark clouds. Off leaves the clouds and their broken rift."),
        number("vespira_nebula", "Emission clouds", 0.18, 0.0, 1.0,
               "Restrained warm-red cloud patches within the Milky Way; synthetic structure, not "
               "mapped nebulae."),
        number("vespira_galaxy", "Distant galaxy strength", 0.0, 0.0, 3.0,
               "Add an optional distant diffuse galaxy with a warm bulge and cooler extended "
               "light."),
        choice("vespira_galaxy_type", "Galaxy form", {"Spiral disk", "Elliptical"}, 0,
               "Procedural galaxy morphology; does not recreate a catalog object."),
        number("vespira_galaxy_yaw", "Galaxy longitude", 20.0, -180.0, 180.0,
               "Galaxy center on the fixed sphere, in degrees relative to the zero-angle camera."),
        number("vespira_galaxy_pitch", "Galaxy latitude", 12.0, -89.0, 89.0,
               "Galaxy center above or below the zero-angle camera."),
        number("vespira_galaxy_size", "Galaxy angular radius", 3.0, 0.2, 12.0,
               "Angular scale in degrees; perspective projection determines apparent size."),
        number("vespira_galaxy_inclination", "Galaxy inclination", 68.0, 0.0, 85.0,
               "Tilt the diffuse disk or flatten the elliptical form."),
        number("vespira_galaxy_rotation", "Galaxy position angle", 35.0, -180.0, 180.0,
               "Rotate the distant galaxy within its own tangent plane."),
    };
}

}  // namespace orvanta
