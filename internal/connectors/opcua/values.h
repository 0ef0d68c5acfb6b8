// Conversions between script values and OPC UA variants: what a script may
// write (plain values, or the explicit {type=, value=} form with its twelve
// built-in type names) and how values read from a server look to a script.
#pragma once

#include <string>

#include "base/error.h"
#include "internal/opcua/types.h"
#include "lua/embed/host_value.h"

namespace opcuaconn {

// Plain integers and floats become Double, booleans Boolean, texts String;
// a table with text keys is the explicit form.
base::Result<opcua::Variant> LuaToVariant(const lua::HostValue& v);
// One of "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32",
// "Int64", "UInt64", "Float", "Double", "String" (exact case).
base::Result<opcua::Variant> LuaTypedToVariant(const std::string& type, const lua::HostValue& v);

// A variant as a handler event carries it: numbers, booleans, texts and
// lists of them as they are; date-times as RFC 3339 texts, byte strings as
// base64, node ids and guids in their text form, localized texts as
// {locale, text}; anything else as null.
lua::HostValue VariantToEventValue(const opcua::Variant& v);
// A method's output for a script: only numbers (unsigned below 2^63),
// booleans, texts and lists of them; anything else is an error.
base::Result<lua::HostValue> NormalizeVariant(const opcua::Variant& v);

// RFC 3339 in UTC with up to nine fraction digits; an absent time is
// "0001-01-01T00:00:00Z".
std::string OPCUATimeText(const std::optional<opcua::DateTime>& t);

}  // namespace opcuaconn
