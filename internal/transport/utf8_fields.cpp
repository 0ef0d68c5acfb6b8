/*
 * Walks a message by reflection and stops at the first string that is not valid UTF-8. Messages
 * inside it are checked by recursion; map entries appear as repeated messages with a key and a
 * value, so they need no case of their own. Bytes fields match neither branch and pass.
 */
#include "internal/transport/utf8_fields.h"

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/text.h"

namespace transport {

bool StringFieldsAreUTF8(const google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);  // only the fields that are set
  // Reflection may return a reference to this string instead of one into the message, so it must
  // outlive each check.
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) {
          if (!base::IsValidUTF8(refl->GetRepeatedStringReference(m, f, i, &scratch))) return false;
        }
      } else if (!base::IsValidUTF8(refl->GetStringReference(m, f, &scratch))) {
        return false;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) {
          if (!StringFieldsAreUTF8(refl->GetRepeatedMessage(m, f, i))) return false;
        }
      } else if (!StringFieldsAreUTF8(refl->GetMessage(m, f))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace transport
