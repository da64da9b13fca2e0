#pragma once
// The texts the native side shows itself (tray, dialogs, notifications), in the user's language.
#include <array>
#include <string_view>

namespace language {

// The user-interface languages; the code is the text form kept in the user settings.
enum class Language { System, EnUs, EsEs, FrFr, JaJp, KoKr, ZhCn, ZhTw, NlNl, DeDe, ArAr, RuRu };

std::string_view code(Language l) noexcept;  // "" for System, "en-us", …

// Replaces the process's current language.
void set_language(Language l);
// The current language's code ("" until set_language is first called).
std::string current_code();

// The text to show for an English key; keys no table holds come back unchanged.
// The result stays valid for the process's life when it comes from a table, else as long as `key`.
std::string_view translate(std::string_view key);

// The built-in table names ("en-us.json", …) and their JSON texts.
struct BuiltinTable {
    std::string_view code;
    std::string_view text;
};
const std::array<BuiltinTable, 8>& builtin_tables();

}  // namespace language
