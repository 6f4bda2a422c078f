/*
 * Keeps each thread's call state in thread-local cells behind small accessors. It also implements
 * the cancel signal, whose setting runs the waker that a `CancelWakeScope` installed for as long
 * as it lives, then restores the waker it replaced.
 */
#include "base/call_context.h"

#include <utility>

namespace tarnwick {
namespace {

thread_local std::vector<EnvOverride> t_env_overrides;
thread_local CancelToken t_cancel_token;
thread_local uint64_t t_output_read = 0;

}  // namespace

void CancelSignal::store(bool value, std::memory_order order) {
  flag_.store(value, order);
  // Clearing the flag wakes nothing.
  if (!value) return;
  std::lock_guard guard(mutex_);
  if (waker_) waker_();
}

std::function<void()> CancelSignal::swap_waker(std::function<void()> wake) {
  std::lock_guard guard(mutex_);
  std::swap(waker_, wake);
  // The flag is checked under the same mutex after the swap, so a cancel stored just before the
  // new waker is installed still runs it.
  if (waker_ && flag_.load()) waker_();
  return wake;
}

CancelWakeScope::CancelWakeScope(std::function<void()> wake)
    : CancelWakeScope(cancel_token(), std::move(wake)) {}

CancelWakeScope::CancelWakeScope(CancelToken token, std::function<void()> wake)
    : token_(std::move(token)) {
  if (token_) previous_ = token_->swap_waker(std::move(wake));
}

CancelWakeScope::~CancelWakeScope() {
  // Restoring the previous waker lets scopes nest; the displaced waker is dropped.
  if (token_) (void)token_->swap_waker(std::move(previous_));
}

void set_env_overrides(std::vector<EnvOverride> list) { t_env_overrides = std::move(list); }

const std::vector<EnvOverride>& env_overrides() { return t_env_overrides; }

void set_cancel_token(CancelToken token) { t_cancel_token = std::move(token); }

const CancelToken& cancel_token() { return t_cancel_token; }

void add_output_read(uint64_t bytes) { t_output_read += bytes; }

uint64_t output_read() { return t_output_read; }

void reset_output_read() { t_output_read = 0; }

bool cancel_requested() {
  // A null token means the call cannot be cancelled, so the answer is false.
  return t_cancel_token && t_cancel_token->load(std::memory_order_seq_cst);
}

}  // namespace tarnwick
