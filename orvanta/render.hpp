#pragma once

// The engine's one entry for rendering a frame of any product. Around the
// family renderer it validates the request and its pixel budgets, resolves
// every parameter against the catalog, answers zero mix and an empty
// selection without rendering, applies the processing-device policy, and
// finishes every pixel (selection-weighted mix, views, checks).

#include <cstdint>

#include "orvanta/params.hpp"
#include "orvanta/selection.hpp"
#include "orvanta/types.hpp"

namespace orvanta {

// Returns a new image of the source's size, linear Rec.2020, straight alpha.
// Two shortcuts, in the "Result" view at zero mix and for an inverted
// full-frame selection without Mask or Protection, return the source as it
// is (transparent black in a sky layer): its pixels are neither checked nor
// clamped there, so a non-finite source pixel comes back unchanged. Every
// other result is finite with alpha in [0, 1]. Refusals: std::invalid_argument for bad requests, images, budgets, products
// and parameter values; std::runtime_error for an unsupported device and for
// non-finite output; std::logic_error for a family result of the wrong size;
// Cancelled when the request's cancel callback answers true. A family's own
// exceptions pass through unchanged.
Image render(Product product, const Request& request, const Settings& settings);

namespace render_detail {

// The pipeline's last step on `result`: the family's image, or in the
// "Selection mask" view an opaque black image, of the source's size (the
// caller has checked both the sides and the pixel count).
// `resolved` holds the product's resolved settings, `selection` was built
// from them, `backend` is the device of the renderer's view. Applies the
// selection-weighted mix and the views, refuses non-finite values
// (std::runtime_error "Non-finite engine output") and clamps alpha. The
// sky's large frames are finished over the bounded runner with the same
// per-pixel operations (so the same bits); only the calling thread polls
// the cancel callback, between blocks of up to 1024 pixels of a row.
// Every other product's finish runs on the calling thread alone.
void finish(Product product, const Request& request, const Settings& resolved,
            const Selection& selection, std::int32_t backend, Image& result);

}  // namespace render_detail

}  // namespace orvanta
