#pragma once

// The star-count law of "Photographic sky 1.0" and the two values derived
// from it once per process: the total flux of the stars fainter than
// magnitude 11 and the share of that flux resolved down to a magnitude.

namespace orvanta {

// N(11): stars on the whole sky brighter than magnitude 11.
inline constexpr double kSkyCountAt11 = 884361.850978054;

// N(m) = 10^(0.52 + 0.5667 m - 0.00667 m^2), the number of stars on the
// whole sky brighter than magnitude m, evaluated as
// 10^((m * 0.5667 + 0.52) - m * 0.00667 * m).
double starCount(double magnitude);

// M(x), the magnitude at which N reaches the count x:
// (sqrt((0.52 - log10 x) * 0.02668 + 0.32114889) - 0.5667) / -0.01334.
// A count beyond the law's peak (negative square-root argument) is reached
// by no magnitude and gives +infinity, never NaN.
double starCountMagnitude(double count);

// Crowding magnitude where the relative star density is `density`: the
// magnitude at which the count reaches N(11) + psfDensity / (density *
// densityScale). 11 when density <= 0; +infinity beyond the law's range
// (no crowding within the law), so min(result, magLimit) is magLimit.
double crowdingMagnitude(double psfDensity, double density, double densityScale);

// Integrated flux of all stars from magnitude 11 to 32 (flux 10^(-0.4 m)),
// computed once: about 254.395.
double faintLight();

// Share in [0, 1] of the faint flux (magnitudes 11 to 32) that comes from
// stars brighter than the magnitude: 0 at 11 or below, just below 1 from 32
// up. A NaN magnitude gives 0 (nothing resolved).
double resolvedShare(double magnitude);

}  // namespace orvanta
