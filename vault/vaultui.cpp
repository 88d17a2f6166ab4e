/*
 * Builds the vault panel around widgets handed in by its caller and styles it in a light or dark
 * theme. build() re-homes the status, code, search and list widgets into a page of two cards, then
 * connects the list's current row to the detail labels. Buttons made by action() do no work
 * themselves: they look up another button of the editor by its command text and click it. Styling
 * goes through apply(), which fills the colours into one rule list and adds the compact rules if
 * the editor's property asks for them, so setCompact() stores that property first.
 */
#include "vault/vaultui.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace VaultUI {

namespace {

// Colours for the style sheet. The field order is also the marker order in rules(): background is
// %1, surface %2, text %3, secondary %4, border %5, accent %6 and highlight %7. The initialisers
// below are positional, so a new field means touching both themes, the rules and the arg() call.
struct Palette
{
    const char16_t *background, *surface, *text, *secondary, *border, *accent, *highlight;
};

constexpr Palette Light{u"#f3f7f6", u"#ffffff", u"#20363b", u"#607c80", u"#dce8e5", u"#196c61", u"#e5f2ed"};
constexpr Palette Dark{u"#15252b", u"#21343b", u"#eaf3f1", u"#adc4c4", u"#37515a", u"#90d6bf", u"#304e50"};

// The theme-neutral rules, built once on the first call and shared by both themes. Their order
// matters where selectors weigh the same: the later rule wins, so the focus and disabled rules
// stay near the end. Each selector starts at the vaultPremium object name, which keeps the rules
// off widgets outside the editor.
const QStringList &rules()
{
    static const QStringList list{
        u"QWidget#vaultPremium {background:%1;color:%3;}"_s,
        u"QWidget#vaultPremium QLabel {color:%4;background:transparent;}"_s,
        u"QWidget#vaultPremium QLabel#vaultBrand {color:%6;font-size:12px;font-weight:700;}"_s,
        u"QWidget#vaultPremium QLabel#vaultHeading {color:%3;font-size:30px;font-weight:700;}"_s,
        u"QWidget#vaultPremium QLabel#vaultDetailTitle {color:%3;font-size:23px;font-weight:600;}"_s,
        u"QWidget#vaultPremium QFrame#vaultCard {background:%2;border:1px solid %5;border-radius:16px;}"_s,
        // Only the credential list: file dialogs and combo box pop-ups opened
        // over the editor are list views too.
        u"QWidget#vaultPremium QListView#vaultCredentials {background:%2;color:%3;border:0;padding:8px;outline:0;}"_s,
        u"QWidget#vaultPremium QListView#vaultCredentials::item {padding:18px 14px;margin:4px 0;border:1px solid %5;border-radius:12px;}"_s,
        u"QWidget#vaultPremium QListView#vaultCredentials::item:selected {background:%7;color:%6;border-color:%6;}"_s,
        u"QWidget#vaultPremium QLineEdit {background:%2;color:%3;border:1px solid %5;border-radius:10px;padding:12px;selection-background-color:%7;}"_s,
        u"QWidget#vaultPremium QPushButton {background:%2;color:%6;border:1px solid %5;border-radius:9px;padding:10px 16px;}"_s,
        u"QWidget#vaultPremium QPushButton:hover {background:%7;}"_s,
        u"QWidget#vaultPremium QPushButton[primary=\"true\"] {background:%6;color:%1;border:0;}"_s,
        u"QWidget#vaultPremium QTabBar::tab {background:transparent;color:%4;padding:8px 14px;}"_s,
        u"QWidget#vaultPremium QTabBar::tab:selected {background:%7;color:%6;}"_s,
        u"QWidget#vaultPremium QTabWidget::pane {background:%2;border:0;}"_s,
        u"QWidget#vaultPremium QDialog {background:%2;color:%3;}"_s,
        u"QWidget#vaultPremium QDialog QLabel {color:%3;}"_s,
        u"QWidget#vaultPremium QDialog QLineEdit {min-width:280px;}"_s,
        // The rules above take the style's focus frame away: focus shows here.
        u"QWidget#vaultPremium QPushButton:focus {border:2px solid %6;}"_s,
        u"QWidget#vaultPremium QPushButton[primary=\"true\"]:focus {border:2px solid %3;}"_s,
        u"QWidget#vaultPremium QLineEdit:focus {border:2px solid %6;}"_s,
        u"QWidget#vaultPremium QListView#vaultCredentials:focus {border:2px solid %6;}"_s,
        u"QWidget#vaultPremium QTabBar::tab:focus {border:2px solid %6;}"_s,
        u"QWidget#vaultPremium QPlainTextEdit:focus, QWidget#vaultPremium QSpinBox:focus {border:2px solid %6;}"_s,
        u"QWidget#vaultPremium QCheckBox:focus {background:%7;color:%6;}"_s,
        // A command that cannot act looks so.
        u"QWidget#vaultPremium QPushButton:disabled, QWidget#vaultPremium QPushButton[primary=\"true\"]:disabled {background:%1;color:%4;border:1px dashed %5;}"_s,
    };
    return list;
}

// Hands back two linked objects: the frame, and through the reference its layout, which the frame
// owns. The frame has no parent yet, so the caller must put it in a layout. The object name is
// what the border and radius rule matches.
QFrame *card(int margins, QVBoxLayout *&layout)
{
    auto *frame = new QFrame;
    frame->setObjectName(u"vaultCard"_s);
    layout = new QVBoxLayout(frame);
    layout->setContentsMargins(margins, margins, margins, margins);
    layout->setSpacing(14);
    return frame;
}

// The object name selects the style rule and lets setCompact() find the label later; with an empty
// name only the general QLabel rules apply.
QLabel *label(const QString &text, const QString &name = {})
{
    auto *widget = new QLabel(text);
    if (!name.isEmpty())
        widget->setObjectName(name);
    return widget;
}

} // namespace

QPalette palette(bool dark)
{
    // Twelve positional strings per theme, so the order here must match both initialisers below.
    // They are separate from the style sheet's colours: the dark window here is #21343b, which is
    // the sheet's surface rather than its background.
    struct Roles
    {
        const char *window, *base, *alternate, *text, *button, *highlight, *highlighted, *placeholder, *disabled,
            *light, *mid, *shadow;
    };
    static constexpr Roles LightRoles{"#ffffff", "#ffffff", "#f3f7f6", "#20363b", "#f3f7f6", "#196c61",
                                      "#ffffff", "#607c80", "#8aa0a3", "#ffffff", "#c5d6d2", "#8aa0a3"};
    static constexpr Roles DarkRoles{"#21343b", "#15252b", "#1b2d33", "#eaf3f1", "#2a4149", "#90d6bf",
                                     "#15252b", "#adc4c4", "#7d9396", "#37515a", "#2a4149", "#0b1418"};
    const Roles &r = dark ? DarkRoles : LightRoles;
    const QColor text(QLatin1StringView(r.text));
    // This constructor derives a full set of colours from the button and window colours; the calls
    // below then replace the roles that matter with exact values.
    QPalette p(QColor(QLatin1StringView(r.button)), QColor(QLatin1StringView(r.window)));
    p.setColor(QPalette::Window, QColor(QLatin1StringView(r.window)));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(QLatin1StringView(r.base)));
    p.setColor(QPalette::AlternateBase, QColor(QLatin1StringView(r.alternate)));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(QLatin1StringView(r.button)));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, text);
    p.setColor(QPalette::ToolTipBase, QColor(QLatin1StringView(r.window)));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, QColor(QLatin1StringView(r.highlight)));
    p.setColor(QPalette::HighlightedText, QColor(QLatin1StringView(r.highlighted)));
    p.setColor(QPalette::PlaceholderText, QColor(QLatin1StringView(r.placeholder)));
    p.setColor(QPalette::Link, QColor(QLatin1StringView(r.highlight)));
    p.setColor(QPalette::LinkVisited, QColor(QLatin1StringView(r.highlight)));
    p.setColor(QPalette::Light, QColor(QLatin1StringView(r.light)));
    p.setColor(QPalette::Midlight, QColor(QLatin1StringView(r.light)));
    p.setColor(QPalette::Mid, QColor(QLatin1StringView(r.mid)));
    p.setColor(QPalette::Dark, QColor(QLatin1StringView(r.shadow)));
    p.setColor(QPalette::Shadow, QColor(QLatin1StringView(r.shadow)));
    // Has to come last: setColor() without a group writes the active, inactive and disabled groups
    // alike, so an earlier disabled colour would be overwritten. In the light theme disabled text
    // ends as #8aa0a3 while enabled text stays #20363b.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(QLatin1StringView(r.disabled)));
    return p;
}

QString styleSheet(bool dark)
{
    const Palette &p = dark ? Dark : Light;
    // The arg() overload with several strings replaces all the markers in one pass, so
    // "background:%1" becomes "background:#f3f7f6" in the light theme. A literal percent sign
    // followed by a digit in a rule would be taken for a marker. The closing newline lets apply()
    // append more rules.
    const QString sheet = u"\n "_s + rules().join(u"\n "_s) + u"\n "_s;
    return sheet.arg(QStringView(p.background), QStringView(p.surface), QStringView(p.text), QStringView(p.secondary),
                     QStringView(p.border), QStringView(p.accent), QStringView(p.highlight));
}

// Replaces the editor's whole style sheet, so anything set on the editor by other means is lost. A
// null editor is ignored.
void apply(QWidget *editor, bool dark)
{
    if (!editor)
        return;
    QString sheet = styleSheet(dark);
    // Added after the rules above, which they override for the rows only.
    if (isCompact(editor))
        sheet += u"QWidget#vaultPremium QListView#vaultCredentials::item {padding:4px 12px;margin:0;}\n"
                 u"QWidget#vaultPremium QListView#vaultCredentials {padding:4px;}\n"_s;
    editor->setStyleSheet(sheet);
}

bool isCompact(const QWidget *editor)
{
    // The property on the editor is the only record of the view mode. An editor that never had it
    // set, or a null one, counts as not compact.
    return editor && editor->property("vaultCompact").toBool();
}

void setCompact(QWidget *editor, bool compact)
{
    if (!editor)
        return;
    // Stored before apply() runs at the end, since apply() reads it back to decide whether the
    // compact row rules are added.
    editor->setProperty("vaultCompact", compact);
    const auto labels = editor->findChildren<QLabel *>();
    for (QLabel *label : labels) {
        const QString name = label->objectName();
        // Matching is by object name, so the caption above the credential list, which shares
        // vaultBrand, folds away together with the banner.
        if (name == "vaultBrand"_L1 || name == "vaultHeading"_L1)
            label->setVisible(!compact);
    }
    if (auto *page = editor->findChild<QWidget *>(u"vaultPage"_s)) {
        // The roomy values repeat those in build(), 28, 24, 28, 24 with a spacing of 18; change
        // both places together, or leaving the compact view will not restore the original layout.
        page->layout()->setContentsMargins(compact ? QMargins(12, 8, 12, 8) : QMargins(28, 24, 28, 24));
        page->layout()->setSpacing(compact ? 8 : 18);
    }
    // The theme comes from the application's property, not from the last apply() call, so that
    // property must already hold the current theme when the view is switched. If unset it reads as
    // false, the light theme.
    apply(editor, qApp->property("kovraDarkTheme").toBool());
}

// The widget pointers are used unchecked, so all must be valid. It creates the named objects that
// setCompact() and the style rules look for.
void build(QWidget *editor, QVBoxLayout *layout, QLabel *status, QLabel *code, QLineEdit *search, QListView *list)
{
    editor->setObjectName(u"vaultPremium"_s);
    // Taken out of the old layout first, as a widget belongs in one layout at a time. They keep
    // their parent until the new layouts adopt them below.
    for (QWidget *widget : {static_cast<QWidget *>(status), static_cast<QWidget *>(code),
                            static_cast<QWidget *>(search), static_cast<QWidget *>(list)})
        layout->removeWidget(widget);

    auto *page = new QWidget;
    page->setObjectName(u"vaultPage"_s);
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(28, 24, 28, 24);
    pageLayout->setSpacing(18);
    pageLayout->addWidget(label(u"BRANDOLIX  /  ZAFRELA"_s, u"vaultBrand"_s));
    pageLayout->addWidget(label(u"Tu vida digital, bajo llave."_s, u"vaultHeading"_s));
    status->setWordWrap(true);
    pageLayout->addWidget(status);

    auto *actions = new QHBoxLayout;
    // The caption and the command may differ: this button reads "Desbloquear" but presses the one
    // whose command is "Crear o desbloquear".
    action(editor, actions, u"Desbloquear"_s, Command::Unlock.toString(), true);
    action(editor, actions, Command::NewEntry.toString(), Command::NewEntry.toString(), false);
    action(editor, actions, Command::Lock.toString(), Command::Lock.toString(), false);
    actions->addStretch();
    pageLayout->addLayout(actions);

    auto *cards = new QHBoxLayout;
    cards->setSpacing(20);
    pageLayout->addLayout(cards, 1);

    QVBoxLayout *left = nullptr;
    QFrame *leftCard = card(20, left);
    left->addWidget(label(u"TUS CUENTAS"_s, u"vaultBrand"_s));
    search->setAccessibleName(u"Buscar credenciales"_s);
    left->addWidget(search);
    list->setObjectName(u"vaultCredentials"_s);
    left->addWidget(list, 1);
    // Stretch 3 here against 2 for the detail card: the list gets about three fifths of the spare
    // width, as long as the detail card keeps its minimum of 280.
    cards->addWidget(leftCard, 3);

    QVBoxLayout *right = nullptr;
    QFrame *rightCard = card(26, right);
    rightCard->setMinimumWidth(280);
    // The detail scrolls inside the card: long notes are shown whole.
    auto *detail = new QScrollArea;
    detail->setObjectName(u"vaultDetailScroll"_s);
    // The body takes the width of the viewport, so the word-wrapped labels break lines instead of
    // needing the horizontal bar that is switched off below.
    detail->setWidgetResizable(true);
    detail->setFrameShape(QFrame::NoFrame);
    detail->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The card's own background shows through.
    detail->setStyleSheet(u"QScrollArea#vaultDetailScroll, QWidget#vaultDetailBody {background:transparent;}"_s);
    auto *body = new QWidget;
    body->setObjectName(u"vaultDetailBody"_s);
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(14);
    auto *title = label(QString(DetailTitle), u"vaultDetailTitle"_s);
    title->setWordWrap(true);
    // Record text is shown literally; with automatic detection, a title containing markup would be
    // rendered as rich text.
    title->setTextFormat(Qt::PlainText);
    bodyLayout->addWidget(title);
    auto *info = label(QString(DetailInfo), u"vaultDetailInfo"_s);
    info->setWordWrap(true);
    info->setTextFormat(Qt::PlainText);
    info->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    bodyLayout->addWidget(info);
    // The record's folder, filled in by the editor.
    auto *folder = label(QString(), u"vaultDetailFolder"_s);
    folder->setTextFormat(Qt::PlainText);
    folder->setWordWrap(true);
    // Hidden while empty, so it takes no room or spacing between the details and the code.
    folder->hide();
    bodyLayout->addWidget(folder);
    bodyLayout->addWidget(code);
    bodyLayout->addStretch();
    detail->setWidget(body);
    right->addWidget(detail, 1);
    action(editor, right, Command::EditEntry.toString(), Command::EditEntry.toString(), false);
    action(editor, right, Command::CopyPassword.toString(), Command::CopyPassword.toString(), false);
    action(editor, right, Command::CopyUsername.toString(), Command::CopyUsername.toString(), false);
    action(editor, right, u"Copiar código"_s, Command::CopyCode.toString(), false);
    // The editor says the chosen time.
    auto *notice = label(u"La contraseña permanece oculta.\nEl portapapeles se limpia tras 20 segundos."_s,
                         u"vaultWipeNotice"_s);
    notice->setWordWrap(true);
    right->addWidget(notice);
    cards->addWidget(rightCard, 2);

    // Adding the page here gives it, and with it the widgets inside, a place under the widget that
    // owns the layout.
    layout->addWidget(page, 1);

    // The selection model belongs to the list's present model: giving the list another model later
    // creates a new one, which this connection does not follow. The title label is the context
    // object, so the connection ends when it is destroyed.
    QObject::connect(list->selectionModel(), &QItemSelectionModel::currentChanged, title,
                     [title, info](const QModelIndex &current) {
                         // An invalid index means no row is current, so the placeholder texts come
                         // back and the previous record's details do not linger.
                         if (!current.isValid()) {
                             title->setText(QString(DetailTitle));
                             info->setText(QString(DetailInfo));
                             return;
                         }
                         title->setText(current.data(DetailTitleRole).toString());
                         info->setText(current.data(DetailInfoRole).toString());
                     });

    apply(editor, qApp->property("kovraDarkTheme").toBool());
}

QPushButton *action(QWidget *editor, QLayout *layout, const QString &label, const QString &command, bool primary)
{
    auto *button = new QPushButton(label);
    // The style sheet's [primary="true"] selector reads this property, so it is set before the
    // sheet is applied; a later change would need the button to be polished again.
    button->setProperty("primary", primary);
    // The editor enables the button as it enables the command it presses.
    button->setProperty("panelCommand", command);
    button->setAutoDefault(true); // Enter presses the focused button, as in a dialog
    layout->addWidget(button);
    // The target is looked up at click time, so it may be created after this button. It is
    // recognised by commandName, while this button carries panelCommand and so cannot find itself.
    // The first match is clicked and the search stops; without a match nothing happens, and a
    // disabled target ignores the click.
    QObject::connect(button, &QPushButton::clicked, editor, [editor, command] {
        const auto buttons = editor->findChildren<QPushButton *>();
        for (QPushButton *candidate : buttons) {
            if (candidate->property("commandName").toString() == command) {
                candidate->click();
                return;
            }
        }
    });
    return button;
}

} // namespace VaultUI
