/*
 * Builds the Bezier easing curve and its 1500 ms duration on the first call, then returns that
 * same constant object.
 */
#include "ScaleAnimation.h"

#include <QPointF>

namespace tolvera {

const ScaleAnimation &scaleAnimation()
{
    static const ScaleAnimation animation = [] {
        QEasingCurve curve(QEasingCurve::BezierSpline);
        curve.addCubicBezierSegment(QPointF(0.22, -0.17), QPointF(0.38, 0.98), QPointF(1.0, 1.0));
        return ScaleAnimation{curve, 1500};
    }();
    return animation;
}

} // namespace tolvera
