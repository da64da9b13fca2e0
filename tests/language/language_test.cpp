/*
 * Checks the built-in translation tables and the lookup that reads them. One key list serves both
 * as the expected contents of each table and as lookup input, since the English text itself is the
 * key. The selected language is process-wide state: a test sets it and calls translate, and the
 * fixture puts it back afterwards, so the tests do not depend on their order.
 */
#include "language/language.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using language::Language;

// Order matters, because the tables are compared with this list position by position, and index 1
// must stay the message with the placeholder. Its two adjacent literals join into one element; a
// comma between them would raise the count to 40.
const std::vector<std::string> kKeys = {
    "Allow access to your computer?",
    "This site is requesting permission to upload and download files to and from your computer. Do you wish to allow "
    "it? %{origin}",
    "About Zelmora Orvane", "Settings...", "Open Help Center", "Check for Updates...", "Open Logs Folder",
    "View Session Errors", "Reset App Data", "Reset app's data?",
    "Are you sure you want to reset the app's data? The app will be restarted.", "Open Zelmora Orvane", "Quit",
    "Troubleshooting", "Help", "Export Settings", "Import Settings", "File", "Zelmora Orvane", "Quit Zelmora Orvane",
    "Hide Zelmora Orvane", "Hide Others", "Hide", "Show All", "Edit", "Undo", "Redo", "Cut", "Copy", "Paste",
    "Select All", "Close Window", "Toggle Full Screen", "Minimize", "Zoom", "View", "Window", "Transfer completed",
    "Transfer failed"};

// Restores the process language after each test.
class LanguageTest : public ::testing::Test {
protected:
    void TearDown() override { language::set_language(Language::System); }
};

TEST_F(LanguageTest, EveryTableHoldsExactlyTheKeysInOrder) {
    ASSERT_EQ(kKeys.size(), 39u);
    const char* names[] = {"en-us", "es-es", "fr-fr", "ja-jp", "ko-kr", "nl-nl", "zh-cn", "zh-tw"};
    ASSERT_EQ(language::builtin_tables().size(), 8u);
    for (std::size_t t = 0; t < 8; ++t) {
        const auto& table = language::builtin_tables()[t];
        EXPECT_EQ(table.code, names[t]);
        // ordered_json keeps the members in the order of the text; the default json type would
        // sort them by key and the comparison with kKeys would fail.
        auto j = nlohmann::ordered_json::parse(table.text);
        ASSERT_TRUE(j.is_object());
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) {
            keys.push_back(it.key());
            ASSERT_TRUE(it.value().is_string());
            if (t == 0) { EXPECT_EQ(it.value().get<std::string>(), it.key()); }
        }
        EXPECT_EQ(keys, kKeys) << table.code;
        // If the key were absent, operator[] would insert a null and get would throw, as the
        // EXPECT_EQ above does not stop the test.
        std::string msg = j[kKeys[1]].get<std::string>();
        EXPECT_TRUE(msg.ends_with("%{origin}")) << table.code;
        // The placeholder is 9 characters long, so a first match at size minus 9 also proves that
        // it occurs only once.
        EXPECT_EQ(msg.find("%{origin}"), msg.size() - 9) << table.code;
    }
}

struct Row {
    Language lang;
    const char* allow;
    const char* completed;
    const char* failed;
};

TEST_F(LanguageTest, TellingRows) {
    const Row rows[] = {
        {Language::EsEs, "¿Permitir el acceso a su sistema?", "Transferencia completada", "Ha fallado la transferencia"},
        {Language::FrFr, "Autoriser l'accès à votre ordinateur ?", "Transfert terminé", "Echec du transfert"},
        {Language::JaJp, "このコンピューターに対するアクセスを許可しますか?", "転送が完了しました", "転送に失敗しました"},
        {Language::KoKr, "사용자의 컴퓨터에 대한 액세스를 허용하시겠습니까?", "전송 완료됨", "전송 실패"},
        {Language::NlNl, "Toegang tot uw computer toestaan?", "Overdracht voltooid", "Overdracht is mislukt"},
        {Language::ZhCn, "是否允许访问您的计算机？", "传输已完成", "传输失败"},
        {Language::ZhTw, "容許存取您的電腦嗎？", "傳送已完成", "傳送失敗"},
    };
    for (const auto& r : rows) {
        language::set_language(r.lang);
        EXPECT_EQ(language::translate("Allow access to your computer?"), r.allow);
        EXPECT_EQ(language::translate("Transfer completed"), r.completed);
        EXPECT_EQ(language::translate("Transfer failed"), r.failed);
    }
}

TEST_F(LanguageTest, LanguagesWithoutATableGiveEnglish) {
    EXPECT_EQ(language::current_code(), "");
    // DeDe, ArAr and RuRu have no built-in table, so translate falls back to the key, which is
    // already the English text.
    for (auto l : {Language::System, Language::EnUs, Language::DeDe, Language::ArAr, Language::RuRu}) {
        language::set_language(l);
        for (const auto& k : kKeys) EXPECT_EQ(language::translate(k), k);
    }
}

TEST_F(LanguageTest, UnknownKeysComeBackUnchanged) {
    language::set_language(Language::FrFr);
    EXPECT_EQ(language::translate("Quit"), "Quitter");
    EXPECT_EQ(language::translate("Cancel"), "Cancel");
    EXPECT_EQ(language::translate("quit"), "quit");
    // One dot short of the key "Settings...": the whole key has to match, not just a prefix.
    EXPECT_EQ(language::translate("Settings.."), "Settings..");
}

TEST_F(LanguageTest, PlaceholderStaysAtTheEnd) {
    language::set_language(Language::ZhTw);
    std::string msg(language::translate(kKeys[1]));
    EXPECT_TRUE(msg.ends_with("%{origin}"));
    // Rules out a fallback to English, which would also end with the placeholder.
    EXPECT_NE(msg, kKeys[1]);
}

TEST_F(LanguageTest, Codes) {
    EXPECT_EQ(language::code(Language::System), "");
    EXPECT_EQ(language::code(Language::ZhTw), "zh-tw");
    EXPECT_EQ(language::code(Language::RuRu), "ru-ru");
    language::set_language(Language::NlNl);
    EXPECT_EQ(language::current_code(), "nl-nl");
}

TEST_F(LanguageTest, ConcurrentLookupsAndChanges) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                // Only thread 0 switches, starting with KoKr at i = 0; other threads may look up
                // before that, hence the untranslated "Quit" among the accepted results.
                if (t == 0) language::set_language(i % 2 ? Language::JaJp : Language::KoKr);
                auto v = language::translate("Quit");
                EXPECT_TRUE(v == "終了" || v == "종료" || v == "Quit");
            }
        });
    for (auto& th : threads) th.join();
}

}  // namespace
