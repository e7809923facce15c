// Masking of passwords in the texts the driver logs or returns: configuration
// documents, data-source names and pool keys. Only the password is replaced;
// every other character of the text stays as it was.
//
// A data-source name that the driver assembled itself is masked exactly, by
// assembling it again with the mask in place of the password (see
// models::PoolSource). MaskDsnText is for a name as it was typed, whose
// syntax is only known by its look.
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rowcast::models {

// What a password is shown as.
inline constexpr std::string_view kPasswordMask = "******";

// `dsn` with every password it recognisably holds masked:
//  - a "password=" or "pwd=" pair (keys in any letter case) of a libpq
//    conninfo or an ODBC/ADO connection string: the value up to the next ";"
//    or blank, a '...' quoted value (libpq) or a {...} value (ODBC);
//  - otherwise the password of "user:password@..." in a URL
//    ("oracle://u:p@h:1/s") or in a MySQL DSN ("u:p@tcp(h:1)/db").
// Text without either form is returned unchanged.
std::string MaskDsnText(std::string_view dsn);

// `document` (JSON text) with the text value of every member named
// "password" masked and the text value of every member named
// "dataSourceName" passed through MaskDsnText; names compared without regard
// to ASCII letter case, at any depth. Nothing else changes, not even the
// layout. Text that is not JSON is masked as far as it can be read.
std::string MaskDocument(std::string_view document);

}  // namespace rowcast::models
