#pragma once

#include "PixelBuffer.h"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tolvera {

// One named value fed to or taken from a model: an image or a raw tensor.
struct FeatureValue {
    static FeatureValue withPixelBuffer(PixelBuffer buffer)
    {
        FeatureValue value;
        value.pixelBuffer = std::move(buffer);
        return value;
    }
    PixelBuffer pixelBuffer;
    cv::Mat multiArray;
};

// A set of named model features.
class FeatureProvider
{
public:
    virtual ~FeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    virtual std::optional<FeatureValue> featureValue(const std::string &name) const = 0;
};

// A provider that answers with another provider's features, as a model's prediction.
class ForwardingFeatureProvider : public FeatureProvider
{
public:
    explicit ForwardingFeatureProvider(std::shared_ptr<FeatureProvider> provider) : provider(std::move(provider)) {}

    std::set<std::string> featureNames() const override { return provider ? provider->featureNames() : std::set<std::string>{}; }
    std::optional<FeatureValue> featureValue(const std::string &name) const override
    {
        return provider ? provider->featureValue(name) : std::nullopt;
    }

    std::shared_ptr<FeatureProvider> provider;
};

} // namespace tolvera
