#pragma once

// The two small exceptions of the OFX layer. Neither derives from
// std::exception: `entry` answers each with its own status, no message.

namespace orvanta {

// Carries one OFX status code: the host's own for a failed suite call, or
// the one the plug-in chose for its own refusal.
struct Status {
    int code;
    explicit Status(int c) : code(c) {}
};

namespace adapter_color {

// A non-finite stored or converted pixel; answered with status 11.
struct InvalidPixel {};

}  // namespace adapter_color

}  // namespace orvanta
