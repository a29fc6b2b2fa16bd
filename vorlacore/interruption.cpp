/*
 * Keeps one check and its context per thread, which a Scope swaps in and poll calls.
 */
#include "interruption.h"

namespace {

thread_local Interruption::Check tCheck = nullptr;
thread_local void* tContext = nullptr;

}  // namespace

Interruption::Scope::Scope(Check check, void* context)
    : mPreviousCheck(tCheck), mPreviousContext(tContext) {
    tCheck = check;
    tContext = context;
}

// Nested scopes must end in reverse order, or a stale check comes back.
Interruption::Scope::~Scope() {
    tCheck = mPreviousCheck;
    tContext = mPreviousContext;
}

void Interruption::poll() {
    if (tCheck != nullptr && tCheck(tContext)) throw Interrupted();
}
