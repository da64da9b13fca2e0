#pragma once
// The accounts' error: a message with its cause chain.
#include "foundation/error.hpp"

namespace accounts {

using AccountError = foundation::Error;

}  // namespace accounts
