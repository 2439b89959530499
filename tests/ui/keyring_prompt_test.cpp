// The keyring box at start-up: its answers, and the main window built on a keyring-less
// desktop (the widget tests run without a session bus) over an identity that the keyring holds.

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "app/ui/keyring_prompt.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_text.hpp"
#include "tests/ui/app_support.hpp"

namespace ondalume::test {
namespace {

namespace fs = std::filesystem;

TEST(KeyringPrompt, each_button_gives_its_answer_and_closing_gives_up) {
    struct Case {
        const char* button;  // nullptr: the box is closed
        bool retried;
        KeyringChoice expected;
        QDialog::DialogCode result;
    };
    for (const Case& c : {
             Case{"Tentar novamente", false, KeyringChoice::wait, QDialog::Accepted},
             Case{"Mover para arquivo de chave", true, KeyringChoice::move_to_key_file,
                  QDialog::Accepted},
             Case{"Cancelar", false, KeyringChoice::cancel, QDialog::Rejected},
             Case{nullptr, true, KeyringChoice::cancel, QDialog::Rejected},
         }) {
        const std::string name = c.button != nullptr ? c.button : "(fechar)";
        KeyringPrompt prompt(c.retried);
        prompt.show();
        EXPECT_EQ(prompt.retry_note()->isVisible(), c.retried) << name;
        EXPECT_EQ(prompt.retry_button()->text(), QStringLiteral("Tentar novamente"));
        EXPECT_TRUE(prompt.retry_button()->isDefault());
        if (c.button == nullptr) {
            prompt.reject();
        } else {
            QPushButton* button = nullptr;
            for (auto* candidate : prompt.findChildren<QPushButton*>()) {
                if (candidate->text() == QString::fromUtf8(c.button)) {
                    button = candidate;
                }
            }
            ASSERT_NE(button, nullptr) << name;
            button->click();
        }
        EXPECT_FALSE(prompt.isVisible()) << name;
        EXPECT_EQ(prompt.choice(), c.expected) << name;
        EXPECT_EQ(prompt.result(), c.result) << name;
    }
}

// The box as a person sees it after a try that found no keyring, kept as a test artifact: the
// note and all three choices on screen, nothing cut off.
TEST(KeyringPrompt, retried_box_shows_the_note_and_every_choice_whole) {
    InstalledTheme theme;
    KeyringPrompt prompt(/*retried=*/true);
    prompt.show();
    prompt.adjustSize();
    pump_events();
    for (QWidget* part :
         std::initializer_list<QWidget*>{prompt.retry_note(), prompt.retry_button(),
                                         prompt.move_button(), prompt.cancel_button()}) {
        EXPECT_TRUE(part->isVisible());
        EXPECT_GE(part->width(), part->sizeHint().width()) << utf8(part->objectName());
        EXPECT_TRUE(
            prompt.rect().contains(QRect(part->mapTo(&prompt, QPoint(0, 0)), part->size())));
    }
    for (QLabel* text : prompt.findChildren<QLabel*>()) {
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << utf8(text->text());
    }
    const QImage shot = prompt.grab().toImage();
    EXPECT_TRUE(shot.save(QString::fromStdString((artifacts() / "keyring-prompt.png").string())));
}

MainWindowOptions keyring_less_options(const fs::path& data, const fs::path& key_file) {
    MainWindowOptions options;
    options.data_dir = data;
    options.key_file = key_file;  // no options.secrets: the desktop store, as in a real start
    options.bind_address = "127.0.0.1";
    options.tcp_port = 0;
    options.discovery = false;
    options.tray = false;
    options.offer_autostart = false;
    options.shipped_relay_config = data / "shipped_relay_config.json";
    options.first_update_check = std::chrono::hours(1);
    return options;
}

// Without a keyring, an identity sealed with one makes the window ask; giving up ends the
// construction with the keyring's error (main() turns it into the security failure box) and
// leaves identity.json as it was, with no key file made.
TEST(KeyringPrompt, window_over_a_keyring_identity_without_keyring_asks_and_keeps_the_file) {
    TempDir data;
    TempDir keys;
    const std::string sealed =
        R"({"version": 1, "device_id": "123456789", "private_key": "secretservice:)" +
        std::string(80, 'A') + R"(", "public_key": "x", "device_token": ""})";
    write_file(data / "identity.json", sealed);

    std::vector<bool> asked;
    MainWindowOptions options = keyring_less_options(data.path(), keys / "data.key");
    options.keyring_prompt = [&](bool retried) {
        asked.push_back(retried);
        return asked.size() < 2 ? KeyringChoice::wait : KeyringChoice::cancel;
    };
    try {
        MainWindow window(options);
        FAIL() << "the window was built without the identity's keyring";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), KEYRING_UNAVAILABLE);
    }
    EXPECT_THAT(asked, ::testing::ElementsAre(false, true));
    EXPECT_EQ(read_file(data / "identity.json"), sealed);
    EXPECT_FALSE(fs::exists(keys / "data.key"));
}

// A keyring-less desktop with no identity yet gets one under the key file, without a question.
TEST(KeyringPrompt, window_on_a_keyring_less_desktop_creates_under_the_key_file_silently) {
    TempDir data;
    TempDir keys;
    MainWindowOptions options = keyring_less_options(data.path(), keys / "data.key");
    options.keyring_prompt = [](bool) {
        ADD_FAILURE() << "asked about a keyring that holds nothing";
        return KeyringChoice::cancel;
    };
    {
        MainWindow window(options);
        EXPECT_EQ(window.computer_id().size(), 9u);
    }
    EXPECT_NE(read_file(data / "identity.json").find("\"keyfile:"), std::string::npos);
    EXPECT_TRUE(fs::exists(keys / "data.key"));
}

}  // namespace
}  // namespace ondalume::test
