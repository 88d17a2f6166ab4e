#pragma once

#include <QLatin1StringView>
#include <QtGlobal>

// The names and the size limit of what the ".kovault" file holds: the
// container and the envelope format inside it. The vault layer reads them
// from here; the file layer needs nothing above it.
namespace VaultFormat {

inline constexpr QLatin1StringView ContainerModel("kovra-vault-container-1");
inline constexpr QLatin1StringView EnvelopeFormat("kovra-encrypted-1");
inline constexpr qsizetype MaxFileJson = 134217728;

} // namespace VaultFormat
