// The stored-secret decoder: any stored text is decrypted or refused without a fault; what is
// encrypted decrypts to itself.
#include <cstdlib>

#include "foundation/utf8.hpp"
#include "secrets/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key = secrets::generate_key();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)secrets::decrypt_value(text, key);
    // The same bytes as a key: a wrong key is refused, never a fault.
    (void)secrets::decrypt_value("xAEKAQAAAAAAAAAAAAAAAA", text);
    if (foundation::valid_utf8(text)) {
        auto stored = secrets::encrypt_value(text, key);
        if (!stored) std::abort();
        auto back = secrets::decrypt_value(*stored, key);
        if (!back || *back != text) std::abort();
    }
    return 0;
}
