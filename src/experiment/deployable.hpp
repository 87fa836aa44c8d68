// An experiment that passed every refusal rule: the only form the deployment
// sequence and the command builders accept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "experiment/experiment.hpp"
#include "experiment/refusal.hpp"

namespace expdeployd {

class deployable;
using vetted_exp = std::variant<deployable, std::vector<refusal>>;

// Only vet_exp makes one, so every deployable has passed the rules, and it
// cannot be changed afterwards. It owns its record and reads every value
// from it, so vetting copies nothing.
class deployable {
public:
    std::int32_t exp_id() const { return *record_->exp_id; }
    const std::string& name() const { return *record_->name; }
    const std::string& date() const { return *record_->date; }
    const std::string& dir() const { return *record_->dir; }
    // Empty when arch is not "arm" and the description gave none.
    const std::string& file() const { return *record_->file; }
    const std::string& arch() const { return *record_->arch; }
    std::int32_t duration() const { return duration_; }  // seconds
    std::span<const exp_node> nodes() const {
        return {record_->nodes.data(), static_cast<std::size_t>(record_->node_count)};
    }

private:
    deployable(exp_ptr record, std::int32_t duration) : record_(std::move(record)), duration_(duration) {}
    friend vetted_exp vet_exp(exp_ptr exp, const controller_names& own);

    exp_ptr record_;
    std::int32_t duration_;
};

// The record as a deployable when no rule refuses it, else every refusal
// (the record is then released). own as for find_refusals.
vetted_exp vet_exp(exp_ptr exp, const controller_names& own = {});

// "experiment 12 (blink test)", for reports.
std::string describe_exp(const deployable& exp);

}  // namespace expdeployd
