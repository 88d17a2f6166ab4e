// Debian's Firefox ESR looks for new system add-ons (scope 8, the folder
// /usr/share/mozilla/extensions) only when Firefox itself is updated
// (extensions.startupScanScopes 0), so a profile that already exists would
// not see Zafrela's extension until then. Scanning that folder at each start
// costs a directory listing; add-ons found there stay enabled
// (extensions.autoDisableScopes leaves scope 8 out).
pref("extensions.startupScanScopes", 8);
