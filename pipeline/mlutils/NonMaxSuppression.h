#pragma once

#include "BoundingBox.h"

#include <cstdint>
#include <vector>

namespace tolvera {

// Greedy suppression over the whole list: the indices of the kept boxes, highest score first,
// at most `limit` of them. A box is dropped when its overlap with an already kept box is
// strictly greater than `iouThreshold`; boxes of equal score keep ascending index order.
std::vector<std::int64_t> nonMaxSuppression(const std::vector<BoundingBox> &boxes, std::int64_t limit,
                                            float iouThreshold);

// The same over the given candidates only; equal scores keep the order the candidates are given
// in. Every candidate must name a box of the list (checked: std::out_of_range otherwise).
std::vector<std::int64_t> nonMaxSuppression(const std::vector<BoundingBox> &boxes,
                                            const std::vector<std::int64_t> &candidates, std::int64_t limit,
                                            float iouThreshold);

// Suppression class by class for classes 0..classCount-1 (boxes of other classes are never
// returned, and classes never suppress each other), keeping only scores strictly above
// `scoreThreshold`; the classes' answers merged by score, highest first, at most `totalLimit`.
std::vector<std::int64_t> nonMaxSuppressionPerClass(std::int64_t classCount, const std::vector<BoundingBox> &boxes,
                                                    std::int64_t limitPerClass, std::int64_t totalLimit,
                                                    float scoreThreshold, float iouThreshold);

} // namespace tolvera
