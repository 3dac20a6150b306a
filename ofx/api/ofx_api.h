#ifndef ORVANTA_OFX_API_H
#define ORVANTA_OFX_API_H

/* The whole OFX 1.x C interface this project declares for itself: for the
 * plug-in's boundary (ofx/), the test host (tests/host/) and the tools
 * (tools/). The engine never includes it. */

#include "ofx/api/ofx_core.h"
#include "ofx/api/ofx_names.h"
#include "ofx/api/ofx_suites.h"

#endif
