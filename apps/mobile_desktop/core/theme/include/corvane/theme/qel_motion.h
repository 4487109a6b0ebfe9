#pragma once

#include <QEasingCurve>

namespace corvane::theme {

struct Spring {
    double mass = 1.0;
    double stiffness = 0.0;
    double damping = 0.0;
    bool operator==(const Spring&) const = default;
};

namespace QelMotion {

// The two springs all motion uses.
inline constexpr Spring kEntrance{1.0, 180.0, 26.0};
inline constexpr Spring kPress{1.0, 300.0, 30.0};

// Position of a spring released at 0 towards 1 with no velocity, after
// `seconds`; exactly 1 once it has come to rest within 0.001.
double springPosition(const Spring& spring, double seconds);

// The animation curve of a spring: position at t × 1.2 s, clamped to 0..1.
double springCurveValue(const Spring& spring, double t);

// An easing curve for QML animations. Holds a small fixed number of
// distinct springs (the design uses two); a further one falls back to the
// entrance spring.
QEasingCurve curveForSpring(const Spring& spring);

}  // namespace QelMotion
}  // namespace corvane::theme
