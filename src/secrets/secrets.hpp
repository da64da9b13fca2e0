#pragma once
// The secret store's public header.
#include "secrets/credential_entry.hpp"
#include "secrets/crypto.hpp"
#include "secrets/entries.hpp"
#include "secrets/errors.hpp"
#include "secrets/libsecret_credential_entry.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
