/*
 * Looks up display texts for English keys in JSON tables that are parsed on first use. Setting a
 * language stores only its code under a mutex; each lookup reads that code under a shared lock,
 * maps it to a table index and searches that table. Lookups can therefore run at once from several
 * threads, and a language change affects the next one.
 */
#include "language/language.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/executor.hpp"

namespace language {

namespace {

std::shared_mutex g_language_mutex;
std::string g_language;  // code of the current language

struct Table {
    std::once_flag once;
    std::unordered_map<std::string, std::string> map;
};
// Parallel to builtin_tables(): the same index must mean the same language in both.
std::array<Table, 8> g_tables;

// Index into builtin_tables(): codes with a table of their own, else en-us.
std::size_t table_index(std::string_view code) {
    const auto& t = builtin_tables();
    // Starts at 1 because 0 is the fallback: "" (System) matches nothing and gets index 0.
    for (std::size_t i = 1; i < t.size(); ++i)
        if (t[i].code == code) return i;
    return 0;
}

const std::unordered_map<std::string, std::string>& table(std::size_t i) {
    Table& t = g_tables[i];
    std::call_once(t.once, [&] {
        const auto& b = builtin_tables()[i];
        try {
            auto j = nlohmann::json::parse(b.text);
            if (!j.is_object()) throw std::runtime_error("not an object");
            // A value that is not a string makes get throw, so it ends in the catch like malformed
            // JSON.
            for (auto it = j.begin(); it != j.end(); ++it) t.map.emplace(it.key(), it.value().get<std::string>());
        } catch (const std::exception&) {
            core::executor::fatal(fmt::format("Failed to parse the {}.json translation file.", b.code));
        }
    });
    return t.map;
}

}  // namespace

std::string_view code(Language l) noexcept {
    switch (l) {
        case Language::System: return "";
        case Language::EnUs: return "en-us";
        case Language::EsEs: return "es-es";
        case Language::FrFr: return "fr-fr";
        case Language::JaJp: return "ja-jp";
        case Language::KoKr: return "ko-kr";
        case Language::ZhCn: return "zh-cn";
        case Language::ZhTw: return "zh-tw";
        case Language::NlNl: return "nl-nl";
        case Language::DeDe: return "de-de";
        case Language::ArAr: return "ar-ar";
        case Language::RuRu: return "ru-ru";
    }
    return "";
}

void set_language(Language l) {
    std::unique_lock lock(g_language_mutex);
    g_language = std::string(code(l));
}

std::string current_code() {
    std::shared_lock lock(g_language_mutex);
    return g_language;
}

std::string_view translate(std::string_view key) {
    std::shared_lock lock(g_language_mutex);
    const auto& map = table(table_index(g_language));
    auto it = map.find(std::string(key));
    if (it == map.end()) return key;
    // The view outlives the lock because a table's map is not changed once filled.
    return it->second;
}

}  // namespace language
