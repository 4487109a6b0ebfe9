/*
 * Turns damped springs into easing curves. The motion is solved in closed form as an offset from
 * rest, snapped to the end once it has settled, then clamped to 0 to 1 and scaled to a fixed time
 * span. QEasingCurve accepts only a plain function pointer, so each spring lives in a shared slot
 * with its own generated function.
 */
#include "corvane/theme/qel_motion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace corvane::theme::QelMotion {

namespace {

constexpr double kTolerance = 0.001;
constexpr double kCurveSeconds = 1.2;

struct State {
    double x;   // offset from the rest position 1
    double dx;  // velocity
};

// Solves the spring equation for a start at offset -1 with zero velocity. The sign of cmk picks
// the critically damped, overdamped or oscillating form; the constants in each branch make the
// velocity zero at t = 0. The mass must not be zero.
State evaluate(const Spring& s, double t) {
    const double cmk = s.damping * s.damping - 4.0 * s.mass * s.stiffness;
    const double c1 = -1.0;  // start 0 minus end 1
    if (cmk == 0.0) {
        const double r = -s.damping / (2.0 * s.mass);
        const double c2 = -r * c1;
        const double e = std::exp(r * t);
        return {(c1 + c2 * t) * e, r * (c1 + c2 * t) * e + c2 * e};
    }
    if (cmk > 0.0) {
        const double root = std::sqrt(cmk);
        const double r1 = (-s.damping - root) / (2.0 * s.mass);
        const double r2 = (-s.damping + root) / (2.0 * s.mass);
        const double k2 = (-r1 * c1) / (r2 - r1);
        const double k1 = c1 - k2;
        return {k1 * std::exp(r1 * t) + k2 * std::exp(r2 * t),
                k1 * r1 * std::exp(r1 * t) + k2 * r2 * std::exp(r2 * t)};
    }
    const double w = std::sqrt(4.0 * s.mass * s.stiffness - s.damping * s.damping) / (2.0 * s.mass);
    const double r = -s.damping / (2.0 * s.mass);
    const double c2 = (-r * c1) / w;
    const double e = std::exp(r * t);
    const double cosw = std::cos(w * t);
    const double sinw = std::sin(w * t);
    return {e * (c1 * cosw + c2 * sinw),
            e * (c2 * w * cosw - c1 * w * sinw) + r * e * (c2 * sinw + c1 * cosw)};
}

constexpr std::size_t kSlots = 4;
std::array<Spring, kSlots> g_slots{kEntrance, kPress, kEntrance, kEntrance};
// Counts the slots in use; the last two entries are placeholders until curveForSpring claims them.
std::size_t g_used = 2;

template <std::size_t I>
qreal slotCurve(qreal t) {
    return springCurveValue(g_slots[I], t);
}

template <std::size_t... I>
constexpr std::array<QEasingCurve::EasingFunction, kSlots> makeTrampolines(
    std::index_sequence<I...>) {
    return {&slotCurve<I>...};
}

constexpr auto kTrampolines = makeTrampolines(std::make_index_sequence<kSlots>{});

}  // namespace

double springPosition(const Spring& spring, double seconds) {
    const State st = evaluate(spring, seconds);
    // Velocity is tested too, because an oscillating spring passes through rest at speed and must
    // not snap there.
    if (std::abs(st.x) < kTolerance && std::abs(st.dx) < kTolerance)
        return 1.0;
    return 1.0 + st.x;
}

double springCurveValue(const Spring& spring, double t) {
    return std::clamp(springPosition(spring, t * kCurveSeconds), 0.0, 1.0);
}

QEasingCurve curveForSpring(const Spring& spring) {
    std::size_t slot = 0;
    while (slot < g_used && !(g_slots[slot] == spring))
        ++slot;
    if (slot == g_used) {
        if (g_used < kSlots) {
            g_slots[g_used++] = spring;
        } else {
            // With all slots taken, a further spring gets the entrance curve. Overwriting a slot
            // would change curves already handed out.
            slot = 0;
        }
    }
    QEasingCurve curve;
    curve.setCustomType(kTrampolines[slot]);
    return curve;
}

}  // namespace corvane::theme::QelMotion
