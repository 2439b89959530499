/*
 * Holds the application's Qt style sheet as one raw string, with the code that installs it over a
 * light palette and re-applies it to single widgets. install_theme sets up three layers in order.
 * First it sets the Fusion style. Next it installs a palette that app_palette builds from the
 * tokens through theme_color. Last it sets the sheet. After start-up, a widget's look changes only
 * through its object name or its "true"/"false" text properties. set_style_name and set_style_flag
 * change those and then call restyle, because the sheet's id and attribute selectors are matched
 * only when the widget is polished.
 */
#include "theme/app_qss.hpp"

#include <QApplication>
#include <QByteArray>
#include <QString>
#include <QStyle>
#include <QStyleFactory>
#include <QVariant>
#include <QWidget>

namespace ondalume::theme {

// Notes for whoever edits the sheet:
// - Sizes are the widgets' real sizes. Qt's min-height and max-height measure the content box,
//   so a widget with a 1-px border and "exactly 38 high" says 36px here, and one with a 2-px
//   border 34px.
// - Qt keeps whole pixel font sizes and drops a fractional "px" size altogether, so the design's
//   12.5 px text is written 13px and its 13.5 px text 14px.
// - An id selector outweighs a type selector with a pseudo-state (QPushButton#Ghost beats
//   QPushButton:hover), so every id rule that sets a colour states its own hover and disabled
//   looks.
// - Every colour is a token of tokens.hpp; the tests hold the sheet to that.
const std::string_view APP_QSS = R"qss(
/* ---- Base ---- */
QWidget {
    color: #161D28;
    font-size: 14px;
}
QMainWindow, #Root, #Main {
    background: #FFFFFF;
}
QToolTip {
    color: #FFFFFF;
    background: #161D28;
    border: none;
    border-radius: 6px;
    padding: 6px 8px;
    font-size: 12px;
}

/* ---- Title bar ---- */
#TitleBar, #Header {
    background: #F7F8FA;
    border: none;
    border-bottom: 1px solid #E3E7ED;
}
#BrandName {
    font-size: 13px;
    font-weight: 600;
    color: #161D28;
}
#BrandSuffix {
    font-size: 13px;
    color: #7A8492;
}

/* ---- Status pills ---- */
#StatusOnline, #StatusOffline, #StatusOptional {
    border-radius: 12px;
    padding: 4px 10px;
    font-size: 12px;
    font-weight: 500;
}
#StatusOnline {
    color: #0A6B42;
    background: #E3F7EE;
}
#StatusOffline {
    color: #C77A00;
    background: #FFF3DE;
}
#StatusOptional {
    color: #7A8492;
    background: #EEF1F5;
}

/* ---- Rail ---- */
#Rail {
    background: #F7F8FA;
    border: none;
    border-right: 1px solid #E3E7ED;
}
#RailUser {
    border: none;
    border-top: 1px solid #E3E7ED;
}
QPushButton#RailButton {
    color: #4B5563;
    background: transparent;
    border: none;
    border-radius: 8px;
    min-height: 34px;
    max-height: 34px;
    padding: 0 10px;
    font-size: 14px;
    font-weight: 500;
    text-align: left;
}
QPushButton#RailButton:hover {
    background: #EDF0F4;
}
QPushButton#RailButton:checked {
    color: #0F3F8F;
    background: #E9F1FF;
}
QPushButton#RailButton:disabled {
    color: #A8B0BC;
    background: transparent;
}
#Avatar {
    color: #FFFFFF;
    background: #1F6FE5;
    font-size: 12px;
    font-weight: 600;
    min-width: 30px;
    max-width: 30px;
    min-height: 30px;
    max-height: 30px;
    border-radius: 15px;
    qproperty-alignment: AlignCenter;
}
#ConsentAvatar {
    color: #FFFFFF;
    background: #161D28;
    font-size: 14px;
    font-weight: 600;
    min-width: 40px;
    max-width: 40px;
    min-height: 40px;
    max-height: 40px;
    border-radius: 20px;
    qproperty-alignment: AlignCenter;
}
#RailUserName {
    font-size: 13px;
    font-weight: 600;
}
#RailUserMeta {
    font-size: 12px;
    color: #7A8492;
}

/* ---- Dashboard scroll area and vertical scroll bars ---- */
QScrollArea#DashboardScroll,
QScrollArea#DashboardScroll > QWidget#qt_scrollarea_viewport {
    background: #FFFFFF;
    border: none;
}
QScrollBar:vertical {
    background: #FFFFFF;
    border: none;
    width: 10px;
    margin: 0;
}
QScrollBar::handle:vertical {
    background: #CDD3DC;
    border-radius: 5px;
    min-height: 34px;
}
QScrollBar::handle:vertical:hover {
    background: #ABB4C0;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0;
    border: none;
    background: none;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}

/* ---- Headings ---- */
#PageTitle {
    font-size: 22px;
    font-weight: 600;
}
#SectionTitle {
    font-size: 15px;
    font-weight: 600;
}
#PageSubtitle, #CardDescription, #Muted {
    color: #7A8492;
}

/* ---- Identity cards ---- */
#IdCard {
    background: #FFFFFF;
    border: 1px solid #E3E7ED;
    border-radius: 10px;
}
#CodeCard {
    background: #E3F7EE;
    border: 1px solid #CDEEDD;
    border-radius: 10px;
}
#FieldEyebrow {
    font-size: 13px;
    color: #4B5563;
}
#CardFoot {
    font-size: 13px;
    color: #7A8492;
}
#CodeFieldEyebrow, #CodeCardFoot {
    font-size: 13px;
    color: #0A6B42;
}
#LocalValue {
    font-size: 38px;
    font-weight: 600;
    color: #161D28;
}
#PinValue {
    font-size: 38px;
    font-weight: 600;
    color: #0A6B42;
}

/* ---- Connect card ---- */
#ConnectCard {
    background: #FFFFFF;
    border: 1px solid #E3E7ED;
    border-radius: 10px;
}
#FieldLabel {
    font-size: 13px;
    color: #4B5563;
}

/* ---- Text fields: 38 high; focused or invalid fields trade 1 px of padding for border ---- */
QLineEdit {
    color: #161D28;
    background: #FFFFFF;
    border: 1px solid #CDD3DC;
    border-radius: 7px;
    padding: 0 12px;
    min-height: 36px;
    max-height: 36px;
    font-size: 15px;
    selection-color: #FFFFFF;
    selection-background-color: #1F6FE5;
}
QLineEdit:focus {
    border: 2px solid #1F6FE5;
    padding: 0 11px;
}
QLineEdit[invalid="true"] {
    background: #FCEAEA;
    border: 2px solid #D64545;
    padding: 0 11px;
    min-height: 34px;
    max-height: 34px;
}

/* ---- Hints and links ---- */
#Hint {
    font-size: 13px;
    color: #7A8492;
}
#HintError {
    font-size: 13px;
    color: #D64545;
}
QPushButton#LinkButton {
    color: #1F6FE5;
    background: transparent;
    border: none;
    padding: 0;
    font-size: 13px;
    font-weight: 500;
    text-decoration: underline;
}
QPushButton#LinkButton:hover {
    color: #0F3F8F;
}
QPushButton#LinkButton:disabled {
    color: #9DBEF3;
}

/* ---- Push buttons: at least 30 high ---- */
QPushButton {
    color: #4B5563;
    background: #FFFFFF;
    border: 1px solid #CDD3DC;
    border-radius: 7px;
    padding: 0 12px;
    min-height: 28px;
    font-size: 13px;
    font-weight: 500;
}
QPushButton:hover {
    background: #F3F5F8;
}
QPushButton:disabled {
    color: #A8B0BC;
    background: #F7F8FA;
    border: 1px solid #E3E7ED;
}
QPushButton#Primary, QPushButton#PrimaryCompact {
    color: #FFFFFF;
    background: #1F6FE5;
    border: 1px solid #1F6FE5;
    font-weight: 600;
}
QPushButton#Primary:hover, QPushButton#PrimaryCompact:hover {
    background: #185FC9;
    border-color: #185FC9;
}
QPushButton#Primary {
    min-height: 36px;
    max-height: 36px;
    padding: 0 18px;
    font-size: 14px;
}
QPushButton#Primary:disabled {
    color: #FFFFFF;
    background: #9DBEF3;
    border-color: #9DBEF3;
}
QPushButton#PrimaryCompact:disabled {
    color: #A8B0BC;
    background: #F7F8FA;
    border-color: #E3E7ED;
}
QPushButton#Ghost, QPushButton#RecentAction, QPushButton#CopyButton {
    color: #4B5563;
    background: #FFFFFF;
    border: 1px solid #CDD3DC;
}
QPushButton#Ghost:hover, QPushButton#RecentAction:hover, QPushButton#CopyButton:hover {
    background: #F3F5F8;
}
QPushButton#Ghost:disabled, QPushButton#RecentAction:disabled,
QPushButton#CopyButton:disabled {
    color: #A8B0BC;
    background: #F7F8FA;
    border-color: #E3E7ED;
}
QPushButton#CopyButton {
    min-height: 26px;
    max-height: 26px;
    padding: 0 10px;
}
QPushButton#CopyButton[done="true"] {
    color: #0A6B42;
    border-color: #9ED8BC;
}
QPushButton#Danger {
    color: #D64545;
    background: #FFFFFF;
    border: 1px solid #E7B4B4;
}
QPushButton#Danger:hover {
    color: #FFFFFF;
    background: #D64545;
    border-color: #D64545;
}
QPushButton#DangerPrimary {
    color: #FFFFFF;
    background: #D64545;
    border: 1px solid #D64545;
    min-height: 38px;
    font-size: 14px;
    font-weight: 600;
}
QPushButton#DangerPrimary:hover {
    background: #C03A3A;
    border-color: #C03A3A;
}
QPushButton#AllowPrimary {
    color: #FFFFFF;
    background: #12A868;
    border: 1px solid #12A868;
    min-height: 38px;
    font-size: 14px;
    font-weight: 600;
}
QPushButton#AllowPrimary:hover {
    background: #0E9059;
    border-color: #0E9059;
}
QPushButton#Danger:disabled, QPushButton#DangerPrimary:disabled,
QPushButton#AllowPrimary:disabled {
    color: #A8B0BC;
    background: #F7F8FA;
    border-color: #E3E7ED;
}
QPushButton#MonitorButton, QPushButton#ViewMode, QPushButton#ChatToggle {
    color: #4B5563;
    background: #FFFFFF;
    border: 1px solid #CDD3DC;
}
QPushButton#MonitorButton:hover, QPushButton#ViewMode:hover, QPushButton#ChatToggle:hover {
    background: #F3F5F8;
}
QPushButton#MonitorButton:checked, QPushButton#ViewMode:checked, QPushButton#ChatToggle:checked,
QPushButton#ChatToggle[unread="true"] {
    color: #0F3F8F;
    background: #E9F1FF;
    border-color: #B9D2F7;
}
QPushButton#MonitorButton:disabled, QPushButton#ViewMode:disabled,
QPushButton#ChatToggle:disabled {
    color: #A8B0BC;
    background: #F7F8FA;
    border-color: #E3E7ED;
}
QPushButton#OwnerAccessButton {
    color: #0A6B42;
    background: #FFFFFF;
    border: 1px solid #9ED8BC;
}
QPushButton#OwnerAccessButton:hover {
    background: #F3FBF7;
}

/* ---- Lists: 30 high, room for a 26-wide arrow ---- */
QComboBox {
    color: #161D28;
    background: #FFFFFF;
    border: 1px solid #CDD3DC;
    border-radius: 7px;
    padding: 0 26px 0 10px;
    min-height: 28px;
    max-height: 28px;
    font-size: 13px;
    font-weight: 500;
}
QComboBox:hover {
    background: #F3F5F8;
}
QComboBox:focus {
    border-color: #1F6FE5;
}
QComboBox::drop-down {
    subcontrol-origin: border;
    subcontrol-position: center right;
    width: 26px;
    border: none;
}
QComboBox::down-arrow {
    image: url(:/ondalume/theme/chevron-down.png);
    width: 10px;
    height: 6px;
}
QComboBox::down-arrow:disabled {
    image: url(:/ondalume/theme/chevron-down-disabled.png);
}
QComboBox QAbstractItemView {
    color: #161D28;
    background: #FFFFFF;
    border: 1px solid #E3E7ED;
    border-radius: 7px;
    selection-color: #0F3F8F;
    selection-background-color: #E9F1FF;
    outline: 0;
}

/* ---- Remote viewport ---- */
QScrollArea#RemoteViewport {
    background: #242929;
    border: 1px solid #4A5050;
    border-radius: 16px;
}
QScrollArea#RemoteViewport > QWidget#qt_scrollarea_viewport {
    background: #242929;
    border: none;
}
QScrollArea#RemoteViewport QScrollBar:vertical {
    background: #242929;
    border: none;
    width: 10px;
}
QScrollArea#RemoteViewport QScrollBar:horizontal {
    background: #242929;
    border: none;
    height: 10px;
    margin: 0;
}
QScrollArea#RemoteViewport QScrollBar::handle:vertical {
    background: #5A6060;
    border-radius: 5px;
    min-height: 34px;
}
QScrollArea#RemoteViewport QScrollBar::handle:horizontal {
    background: #5A6060;
    border-radius: 5px;
    min-width: 34px;
}
QScrollArea#RemoteViewport QScrollBar::add-line:horizontal,
QScrollArea#RemoteViewport QScrollBar::sub-line:horizontal {
    width: 0;
    border: none;
    background: none;
}
QScrollArea#RemoteViewport QScrollBar::add-page:horizontal,
QScrollArea#RemoteViewport QScrollBar::sub-page:horizontal {
    background: none;
}

/* ---- Chat ---- */
#ChatPanel {
    background: #FFFFFF;
    border: 1px solid #E3E7ED;
    border-radius: 10px;
}
#ChatTitle {
    font-size: 13px;
    font-weight: 600;
}
#ChatLog {
    color: #161D28;
    background: #F7F8FA;
    border: 1px solid #E3E7ED;
    border-radius: 7px;
    font-size: 13px;
}
QLineEdit#ChatInput {
    min-height: 30px;
    max-height: 30px;
    font-size: 13px;
}

/* ---- Reconnect banner ---- */
#ReconnectBanner {
    color: #C77A00;
    background: #FFF3DE;
    border: 1px solid #F1D9A8;
    border-radius: 7px;
    padding: 7px 12px;
    font-size: 13px;
    font-weight: 500;
}

/* ---- Full-screen overlay ---- */
#Overlay {
    background: #161D28;
    border: 1px solid #2B3442;
    border-radius: 12px;
}
#Overlay QLabel {
    color: #FFFFFF;
    background: transparent;
    font-size: 13px;
    font-weight: 600;
}
#Overlay QPushButton {
    color: #FFFFFF;
    background: #2B3442;
    border: 1px solid #3B4656;
    border-radius: 7px;
    min-height: 26px;
}
#Overlay QPushButton:hover {
    background: #3B4656;
}
#Overlay QPushButton:checked {
    background: #1F6FE5;
    border-color: #1F6FE5;
}
#Overlay QPushButton:disabled {
    color: #7A8492;
    background: #2B3442;
    border-color: #3B4656;
}
#Overlay QPushButton#OverlayDanger {
    background: #D64545;
    border-color: #D64545;
}
#Overlay QPushButton#OverlayDanger:hover {
    background: #C03A3A;
    border-color: #C03A3A;
}
#Overlay QComboBox {
    color: #FFFFFF;
    background: #2B3442;
    border: 1px solid #3B4656;
    min-height: 26px;
    max-height: 26px;
}
#Overlay QComboBox::down-arrow {
    image: url(:/ondalume/theme/chevron-down-light.png);
}
#Overlay QComboBox QAbstractItemView {
    color: #161D28;
    background: #FFFFFF;
}

/* ---- Menus: tray, context and pop-up menus ---- */
QMenu {
    background: #FFFFFF;
    border: 1px solid #E3E7ED;
    border-radius: 8px;
    padding: 4px;
    font-size: 13px;
}
QMenu::item {
    color: #161D28;
    background: transparent;
    border-radius: 6px;
    padding: 6px 14px 6px 24px;
    font-size: 13px;
}
QMenu::item:selected {
    color: #0F3F8F;
    background: #E9F1FF;
}
QMenu::item:disabled {
    color: #A8B0BC;
}
QMenu::separator {
    height: 1px;
    background: #E3E7ED;
    margin: 4px 6px;
}
QMenu::indicator {
    width: 14px;
    height: 14px;
    left: 5px;
    border-radius: 3px;
}
QMenu::indicator:checked {
    background: #1F6FE5;
    border: 1px solid #1F6FE5;
}
QMenu::indicator:unchecked {
    background: #FFFFFF;
    border: 1px solid #CDD3DC;
}

/* ---- Recent accesses: rows round their own corners by position ---- */
#RecentList {
    background: #FFFFFF;
    border: 1px solid #E3E7ED;
    border-radius: 10px;
}
#RecentRow, #RecentRowFirst, #RecentRowLast, #RecentRowOnly {
    background: #FFFFFF;
    border: none;
    border-top: 1px solid #E3E7ED;
}
#RecentRowFirst {
    border-top: none;
    border-top-left-radius: 10px;
    border-top-right-radius: 10px;
}
#RecentRowLast {
    border-bottom-left-radius: 10px;
    border-bottom-right-radius: 10px;
}
#RecentRowOnly {
    border-top: none;
    border-radius: 10px;
}
#RecentRow:hover, #RecentRowFirst:hover, #RecentRowLast:hover, #RecentRowOnly:hover {
    background: #FAFBFC;
}
#RecentIcon, #RecentPreview, ondalume--RecentPreview {
    color: #0F3F8F;
    background: #E9F1FF;
    border-radius: 8px;
    font-size: 15px;
}
#RecentName {
    font-size: 14px;
    font-weight: 600;
}
#RecentMeta, #RecentWhen, #EmptyState {
    color: #7A8492;
}

/* ---- Open sessions banner ---- */
#SessionBanner {
    background: #161D28;
    border-radius: 10px;
}
#SessionBannerTitle {
    color: #FFFFFF;
    font-weight: 600;
}
#SessionBannerMeta {
    color: #AEB7C4;
    font-size: 13px;
}
QPushButton#SessionBannerButton {
    color: #FFFFFF;
    background: #2B3442;
    border: none;
    border-radius: 7px;
    min-height: 30px;
}
QPushButton#SessionBannerButton:hover {
    background: #3B4656;
}

/* ---- Incoming access banner ---- */
#IncomingBanner {
    background: #E3F7EE;
    border: 1px solid #CDEEDD;
    border-radius: 10px;
}
#IncomingStatus {
    color: #0A6B42;
    font-weight: 600;
}
#IncomingMeta {
    color: #3E8C66;
    font-size: 13px;
}
#ActiveSessionsIcon {
    color: #0A6B42;
    font-size: 15px;
    font-weight: 700;
}

/* ---- Session centre header ---- */
#SessionTitleOnline {
    font-weight: 600;
}
#SessionCount {
    color: #7A8492;
    background: #EEF1F5;
    border-radius: 12px;
    padding: 4px 10px;
    font-size: 12px;
}

/* ---- Status bar ---- */
#StatusBar {
    background: #F7F8FA;
    border: none;
    border-top: 1px solid #E3E7ED;
}
#DesktopNotice {
    color: #C77A00;
    background: #FFF3DE;
    border-top: 1px solid #F1D9A8;
    padding: 6px 16px;
    font-size: 12px;
}
#FooterSecurity, #FooterDesktop, #FooterVersion {
    font-size: 12px;
    color: #7A8492;
}
QPushButton#FooterButton {
    color: #4B5563;
    background: transparent;
    border: none;
    padding: 0 4px;
    min-height: 22px;
    font-size: 12px;
    font-weight: 500;
}
QPushButton#FooterButton:hover {
    color: #161D28;
}
QPushButton#FooterButton:disabled {
    color: #A8B0BC;
}

/* ---- Session tabs and split view ---- */
QTabWidget::pane {
    background: #FFFFFF;
    border: none;
}
QTabBar {
    background: #F7F8FA;
    border: none;
    border-bottom: 1px solid #E3E7ED;
}
QTabBar::tab {
    color: #4B5563;
    background: #F7F8FA;
    border: 1px solid #E3E7ED;
    border-bottom: 3px solid transparent;
    border-top-left-radius: 8px;
    border-top-right-radius: 8px;
    padding: 7px 14px;
    font-size: 13px;
}
QTabBar::tab:hover {
    background: #EDF0F4;
}
QTabBar::tab:selected {
    color: #0F3F8F;
    background: #FFFFFF;
    border-bottom: 3px solid #1F6FE5;
    font-weight: 600;
}
#SplitPage {
    background: #EEF1F5;
}

/* ---- Progress ---- */
QProgressBar {
    background: #E3E7ED;
    border: none;
    border-radius: 4px;
    min-height: 8px;
    max-height: 8px;
}
QProgressBar::chunk {
    background: #1F6FE5;
    border-radius: 4px;
}

/* ---- Consent panel and dialogs ---- */
#OwnerAccessWindow, QMessageBox, QFileDialog, QDialog {
    background: #FFFFFF;
}
#OwnerAccessTitle {
    font-size: 17px;
    font-weight: 600;
}
#OwnerController {
    font-size: 15px;
    font-weight: 600;
}
#OwnerIdentityVerified, #OwnerIdentityUnverified {
    border-radius: 9px;
    padding: 2px 8px;
    font-size: 12px;
    font-weight: 600;
}
#OwnerIdentityVerified {
    color: #0A6B42;
    background: #E3F7EE;
}
#OwnerIdentityUnverified {
    color: #C77A00;
    background: #FFF3DE;
}
#OwnerDevice {
    font-size: 13px;
    color: #7A8492;
}
#OwnerPermissions {
    background: #FFFFFF;
    border: 1px solid #E3E7ED;
    border-radius: 7px;
}
#PermissionItem {
    font-size: 13px;
}
#OwnerSafety {
    font-size: 12px;
    color: #7A8492;
}

/* ---- Access state pills ---- */
#AccessPending, #AccessConnecting, #AccessActive {
    border-radius: 12px;
    padding: 5px 11px;
    font-size: 12px;
    font-weight: 600;
}
#AccessPending {
    color: #C77A00;
    background: #FFF3DE;
}
#AccessConnecting {
    color: #0F3F8F;
    background: #E9F1FF;
}
#AccessActive {
    color: #0A6B42;
    background: #E3F7EE;
}
)qss";

// Builds the QString from the view's pointer and its explicit length, because a string_view need
// not end in a null byte. Latin-1 is enough for tokens made of '#' and hex digits. QColor parses
// the text itself, so text it does not read as a colour gives an invalid QColor rather than an
// error. Example: BLUE, "#1F6FE5", is seven characters, and all seven are passed.
QColor theme_color(std::string_view token) {
    return QColor(QString::fromLatin1(token.data(), static_cast<qsizetype>(token.size())));
}

// Starts from a copy of `base`, so each role missing from the table below keeps the value it had
// there. Only the twelve listed roles are replaced. The result is returned by value and nothing is
// installed here; apply_app_palette does that.
QPalette app_palette(const QPalette& base) {
    QPalette palette(base);
    // Each entry pairs a role with a token text rather than a QColor, so each colour is parsed
    // only when the loop reaches it. Every role appears once, so the order of the entries does not
    // change the result.
    const struct {
        QPalette::ColorRole role;
        std::string_view colour;
    } roles[] = {
        {QPalette::Window, WINDOW},
        {QPalette::WindowText, INK},
        {QPalette::Base, WINDOW},
        {QPalette::AlternateBase, RAIL},
        {QPalette::Text, INK},
        {QPalette::Button, WINDOW},
        {QPalette::ButtonText, INK},
        {QPalette::ToolTipBase, INK},
        {QPalette::ToolTipText, WINDOW},
        {QPalette::Highlight, BLUE},
        {QPalette::HighlightedText, WINDOW},
        {QPalette::PlaceholderText, PLACEHOLDER},
    };
    // Each pass parses its token through theme_color and makes one setColor call, twelve in all.
    // For example, Highlight takes BLUE and HighlightedText takes WINDOW, so selected text in
    // widgets the sheet does not style is white on blue.
    for (const auto& entry : roles) {
        // Every group: the light look holds for inactive windows too, and disabled text keeps
        // the style's own greying through the sheet.
        palette.setColor(entry.role, theme_color(entry.colour));
    }
    return palette;
}

// Passes the application's current palette as the base, so roles that app_palette leaves alone
// keep the values in effect at the call. QApplication::setPalette is static and reaches every
// widget, including ones created later. A second call sets the same colours for the twelve roles,
// since they come from constants.
void apply_app_palette(QApplication& app) {
    QApplication::setPalette(app_palette(app.palette()));
}

// The order of the three steps matters. The palette is read from the application after the style
// change, so its untouched roles are those in effect under the new style. The sheet goes last: its
// rules decide the properties they set, and the palette still covers what the sheet never sets,
// such as placeholder text.
void install_theme(QApplication& app) {
    // QStyleFactory returns null when no style of that name is available. The current style then
    // stays, and the palette and sheet are still installed. On success, the application takes
    // ownership of the style given to setStyle.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    // Reads app.palette() only after setStyle has run, so the base for the twelve roles is the
    // palette in effect with the new style.
    apply_app_palette(app);
    // The length is passed explicitly, as in theme_color. Set on the application rather than on
    // one widget, the sheet's rules apply to every widget, including menus, tooltips and dialogs
    // without a parent. The line break after the raw string's opening delimiter is only whitespace
    // to the parser.
    app.setStyleSheet(QString::fromUtf8(APP_QSS.data(), static_cast<qsizetype>(APP_QSS.size())));
}

// Returns at once on null. Otherwise it has the widget's style drop and then re-apply its polish,
// so the sheet's rules are matched again against the widget's current object name and properties.
// It then schedules a repaint. Only this widget is handled; its children are not visited here.
void restyle(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    QStyle* style = widget->style();
    // Unpolish comes first, so the polish that follows starts from the widget without the previous
    // polish applied.
    style->unpolish(widget);
    style->polish(widget);
    // update() only schedules a paint event, so the new look appears on the next pass of the event
    // loop.
    widget->update();
}

// Converts the name from UTF-8 using its explicit length. When the widget already has that name,
// it returns without re-polishing, so repeated calls with an unchanged state cost one string
// compare. Example: switching a pill from "StatusOffline" to "StatusOnline" changes the name, so
// the #StatusOnline rule matches instead and the widget is re-polished. A second call with
// "StatusOnline" returns at the compare. An empty view clears the name, leaving only type
// selectors such as QPushButton to match.
void set_style_name(QWidget* widget, std::string_view object_name) {
    if (widget == nullptr) {
        return;
    }
    const QString name =
        QString::fromUtf8(object_name.data(), static_cast<qsizetype>(object_name.size()));
    // The compare is exact and case-sensitive, so "statusonline" counts as a change and selects no
    // rule in the sheet.
    if (widget->objectName() == name) {
        return;
    }
    widget->setObjectName(name);
    restyle(widget);
}

// The value is stored as the text "true" or "false", the quoted form that selectors like
// QLineEdit[invalid="true"] test. The compare reads the current value as text, and an unset
// property reads as an empty string, so the first call sets the property even when on is false.
// Example: for a new copy button with done unset, passing true compares "" with "true", stores
// "true" and re-polishes, so the green [done="true"] rule applies. A repeat call returns at the
// compare. Passing false then stores "false" and re-polishes, back to the plain CopyButton look.
void set_style_flag(QWidget* widget, const char* property, bool on) {
    if (widget == nullptr || property == nullptr) {
        return;
    }
    // Both texts are built as QString, so the compare below is between strings of the same type.
    const QString value = on ? QStringLiteral("true") : QStringLiteral("false");
    if (widget->property(property).toString() == value) {
        return;
    }
    // A name the widget's class does not declare becomes a dynamic property. The sheet's attribute
    // selectors read dynamic properties too, and restyle makes them read it now.
    widget->setProperty(property, value);
    restyle(widget);
}

}  // namespace ondalume::theme
