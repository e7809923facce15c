// Masking of passwords in the texts the driver logs or returns: configuration
// documents, data-source names and pool keys. Only the password is replaced;
// every other character of the text stays as it was.
//
// A data-source name that the driver assembled itself is masked exactly, by
// assembling it again with the mask in place of the password (each database
// kind's rule, sources/kinds.h). MaskDsnText is for a name as it was typed,
// whose syntax is only known by its look.
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rowcast::models {

// What a password is shown as.
inline constexpr std::string_view kPasswordMask = "******";

// Whether a member named `key` holds a password: "password" in any ASCII
// letter case.
bool IsPasswordKey(std::string_view key);

// `dsn` with every password it recognisably holds masked:
//  - a "password=" or "pwd=" pair (keys in any letter case) of a libpq
//    conninfo, an ODBC/ADO connection string or a URL's query: the value up
//    to the next ";" or blank (in a query also "&"), a '...' quoted value
//    (libpq) or a {...} value (ODBC);
//  - in a URL, and in other text without such a pair, the password of
//    "user:password@..." ("oracle://u:p@h:1/s", "u:p@tcp(h:1)/db"): from the
//    first ":" to the last "@", whatever follows.
// Text without either form is returned unchanged.
std::string MaskDsnText(std::string_view dsn);

// `document` (JSON text) with the value of every member named "password"
// masked, whatever its kind (an empty text and null stay), and the text value
// of every member named "dataSourceName" passed through MaskDsnText; names
// compared without regard to ASCII letter case, at any depth. Nothing else
// changes, not even the layout. Text that is not JSON is masked as far as it
// can be read.
std::string MaskDocument(std::string_view document);

}  // namespace rowcast::models
