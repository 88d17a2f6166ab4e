#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringView>

class QLabel;
class QLayout;
class QLineEdit;
class QListView;
class QPalette;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The look and layout of the vault panel.
namespace VaultUI {

inline constexpr QLatin1StringView DetailTitle("Un espacio privado");
inline constexpr QLatin1StringView
    DetailInfo("Desbloquea tu zafrela para consultar tus cuentas. Selecciona una credencial para ver sus datos.");

// The editor's commands that the panel's own buttons trigger: their texts
// are also the keys the buttons find them by.
namespace Command {
inline constexpr QStringView Unlock = u"Crear o desbloquear";
inline constexpr QStringView Lock = u"Bloquear";
inline constexpr QStringView NewEntry = u"Nueva credencial";
inline constexpr QStringView EditEntry = u"Editar credencial";
inline constexpr QStringView CopyPassword = u"Copiar contraseña";
inline constexpr QStringView CopyUsername = u"Copiar usuario";
inline constexpr QStringView CopyCode = u"Copiar código TOTP";
} // namespace Command

// Rows carry their detail texts under these roles.
inline constexpr int DetailInfoRole = 0x0100 + 1; // Qt::UserRole + 1
inline constexpr int DetailTitleRole = 0x0100 + 2; // Qt::UserRole + 2

QString styleSheet(bool dark);
// The application palette of a theme, for whatever no style sheet reaches.
QPalette palette(bool dark);
void apply(QWidget *editor, bool dark);
// The compact view: the banner folds away and rows take one line each
// (the rows' own text is the model's part).
void setCompact(QWidget *editor, bool compact);
bool isCompact(const QWidget *editor);
// The list has its model by now: the detail card follows its current row.
void build(QWidget *editor, QVBoxLayout *layout, QLabel *status, QLabel *code, QLineEdit *search, QListView *list);
QPushButton *action(QWidget *editor, QLayout *layout, const QString &label, const QString &command, bool primary);

} // namespace VaultUI
