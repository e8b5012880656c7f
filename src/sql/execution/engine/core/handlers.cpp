/*
 * Keeps a log of handler calls and a list of armed errors under one mutex, so recording a call and
 * consuming its error happen as one step.
 */
#include "sql/execution/engine/core/handlers.h"

#include <algorithm>
#include <mutex>

#include "base/error.h"
#include "sql/execution/engine/engine.h"

namespace korvel::sql::execution::engine::core {

QueryResult HandlerCalls::record(std::string handler, std::vector<std::string> args) {
    std::lock_guard lock(mu_);
    // Searched before `handler` is moved into the log below, which would leave nothing reliable to
    // compare with.
    auto armed = std::find_if(armed_.begin(), armed_.end(), [&](const auto& a) { return a.first == handler; });
    // Only tests read the calls back: an engine that runs for long keeps the latest ones, not all.
    if (calls_.size() >= kMaxRecordedCalls) calls_.erase(calls_.begin(), calls_.begin() + kMaxRecordedCalls / 2);
    calls_.push_back({std::move(handler), std::move(args)});
    if (armed != armed_.end()) {
        // Moved out first, since the erase invalidates `armed`.
        DbError error = std::move(armed->second);
        armed_.erase(armed);
        throw error;
    }
    return QueryResult::affected(0);
}

std::vector<HandlerCall> HandlerCalls::calls_of(std::string_view handler) const {
    std::lock_guard lock(mu_);
    std::vector<HandlerCall> out;
    for (const HandlerCall& c : calls_) {
        if (c.handler == handler) out.push_back(c);
    }
    return out;
}

void HandlerCalls::fail_next(std::string handler, DbError error) {
    std::lock_guard lock(mu_);
    // Errors armed twice for one handler are thrown one per call, in arming order.
    armed_.emplace_back(std::move(handler), std::move(error));
}

std::vector<HandlerCall> HandlerCalls::snapshot() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void HandlerCalls::clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    // Unfired errors go too, so none reaches a later call.
    armed_.clear();
}

}  // namespace korvel::sql::execution::engine::core
