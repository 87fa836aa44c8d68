#include "experiment/deployable.hpp"

#include "experiment/schedule.hpp"

namespace expdeployd {

vetted_exp vet_exp(exp_ptr exp, const controller_names& own) {
    std::vector<refusal> refusals = find_refusals(*exp, own);
    if (!refusals.empty()) return refusals;
    // The rules guarantee the rest: the required keys are given (file only
    // for a compile), the id fits and the time parses.
    if (!exp->file) exp->file.emplace();
    const std::int32_t duration = process_time(*exp);
    return deployable(std::move(exp), duration);
}

std::string describe_exp(const deployable& exp) {
    return "experiment " + std::to_string(exp.exp_id()) + " (" + exp.name() + ")";
}

}  // namespace expdeployd
