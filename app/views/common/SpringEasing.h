#pragma once

#include <QtGlobal>

#include <cmath>
#include <numbers>

namespace tolvera {

// The platform's default spring for views that move: response 0.15 s and damping 0.85. It has
// settled to a ten-thousandth of its travel after 250 ms, so animations run that long.
namespace defaultSpring {
inline constexpr qreal response = 0.15;
inline constexpr qreal damping = 0.85;
inline constexpr int durationMs = 250;

// An easing curve (QEasingCurve::setCustomType) over the spring's first durationMs.
inline qreal easing(qreal progress)
{
    if (progress >= 1)
        return 1;
    const qreal omega = 2 * std::numbers::pi / response;
    const qreal decay = damping * omega;
    const qreal damped = omega * std::sqrt(1 - damping * damping);
    const qreal t = progress * durationMs / 1000.0;
    return 1 - std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
}
} // namespace defaultSpring

} // namespace tolvera
