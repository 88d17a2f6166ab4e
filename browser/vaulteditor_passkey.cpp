#include "vault/vaulteditor.h"

#include "browser/vaultbrowser.h"

#include <QRegularExpression>
#include <QUuid>

using namespace Qt::StringLiterals;

// Passkey requests. Until creation and sign-in are built here, they get the
// channel's refusal; a cancel already reaches every request with a dialog.
QJsonObject VaultEditor::browserPasskey(const QJsonObject &request)
{
    QString requestId = request.value("requestId"_L1).toString();
    if (requestId.isEmpty())
        requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Anchored at the very end: "$" alone would let a final line feed through.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(u"[a-f0-9-]{36}"_s));
    if (!form.match(requestId).hasMatch())
        return QJsonObject{{u"ok"_s, false}, {u"error"_s, u"Solicitud inválida."_s}};

    if (request.value("op"_L1) == QJsonValue(u"passkey_cancel"_s)) {
        cancelRequest(requestId, request.value("origin"_L1).toString());
        return QJsonObject{{u"ok"_s, true}};
    }
    return VaultBrowser::refusal();
}
