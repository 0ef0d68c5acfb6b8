// Record codecs: a host struct as a script table with named fields.
#pragma once

#include <algorithm>
#include <vector>

#include "lua/embed/codec.h"
#include "lua/frontend/lexical.h"

namespace lua {

// The field's own type appears only inside the closures, which lets Record keep fields of
// different types in one vector. When err is set, the three functions stay empty.
template <class T>
struct RecordField {
  std::function<void(T&)> dispose;
  std::string name;
  DescriptorPtr desc;
  std::shared_ptr<const base::Error> err;
  std::function<base::Status(Traversal&, T&, const HostValue&)> read;
  std::function<base::Result<HostValue>(Traversal&, T&)> write;
};

// One field: its script name, the codec of its type and its accessors.
template <class T, class F>
RecordField<T> Field(std::string name, Codec<F> codec, std::function<F(const T&)> get,
                     std::function<void(T&, F)> set) {
  RecordField<T> f;
  f.name = name;
  f.desc = codec.desc;
  // Errors are stored here and reported by Record. A bad name or missing accessor is tested second
  // and replaces a codec error.
  if (auto st = codec.Valid(); !st) f.err = std::make_shared<const base::Error>(st.error());
  if (!PlainName(name) || !get || !set) {
    f.err = std::make_shared<const base::Error>("invalid field " + base::Quote(name));
  }
  if (f.err) return f;
  f.read = [codec, set](Traversal& t, T& record, const HostValue& v) -> base::Status {
    auto r = codec.Decode(t, v);
    if (!r) return std::unexpected(r.error());
    set(record, std::move(*r));
    return {};
  };
  f.write = [codec, get](Traversal& t, T& record) { return codec.Encode(t, get(record)); };
  if (codec.dispose) {
    f.dispose = [codec, get](T& record) {
      F v = get(record);
      codec.dispose(v);
    };
  }
  return f;
}

// Member-pointer form of Field for plain structs.
template <class T, class F>
RecordField<T> Field(std::string name, Codec<F> codec, F T::*member) {
  return Field<T, F>(
      std::move(name), std::move(codec), [member](const T& r) { return r.*member; },
      [member](T& r, F v) { r.*member = std::move(v); });
}

template <class T>
Codec<T> Record(std::vector<RecordField<T>> fields) {
  // Sorting by name makes the order of reading, writing and error reporting independent of the
  // order of declaration.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::map<std::string, DescriptorPtr> descs;
  for (const auto& f : fields) {
    if (f.err) return Codec<T>::Failed(*f.err);
    // A default-constructed field has no err but nothing to work with either, so it needs its own
    // test.
    if (!f.desc || !f.read || !f.write) return Codec<T>::Failed(base::Error("invalid zero field"));
    if (descs.contains(f.name)) return Codec<T>::Failed(base::Error("duplicate field " + base::Quote(f.name)));
    // A field schema of depth 63 is accepted and one of 64 refused, before the record is built
    // around it.
    if (f.desc->depth >= 64) return Codec<T>::Failed(base::Error("codec schema depth exceeded"));
    descs.emplace(f.name, f.desc);
  }
  // All three closures hold this one immutable vector, so copying the codec does not copy the
  // fields.
  auto shared = std::make_shared<const std::vector<RecordField<T>>>(std::move(fields));
  Codec<T> c;
  c.desc = types::Record(std::move(descs));
  c.dispose = [shared](T& record) {
    for (const auto& f : *shared) {
      if (f.dispose) f.dispose(record);
    }
  };
  c.read = [shared](Traversal& t, const HostValue& v) -> base::Result<T> {
    // An empty Lua table does not show whether it is a list or a map, so an empty list is read as
    // a record with no fields present.
    static const HostMap kEmpty;
    const HostMap* m = nullptr;
    if (v.IsMap()) m = &v.AsMap();
    else if (v.IsList() && v.AsList().empty()) m = &kEmpty;
    else return base::Fail("expected record table");
    T record{};
    for (const auto& f : *shared) {
      // A missing field is still handed to its codec, as a default HostValue, and the codec
      // decides whether that is acceptable. Keys that match no field are ignored.
      auto it = m->find(f.name);
      static const HostValue kAbsent;
      if (auto st = f.read(t, record, it == m->end() ? kAbsent : it->second); !st) {
        return std::unexpected(base::Error::Wrap("." + f.name, st.error()));
      }
    }
    return record;
  };
  c.write = [shared](Traversal& t, T record) -> base::Result<HostValue> {
    HostMap out;
    for (size_t i = 0; i < shared->size(); ++i) {
      const auto& f = (*shared)[i];
      auto r = f.write(t, record);
      if (!r) {
        // Later fields will not be written any more, so their values are disposed of here. With
        // four fields and a failure at index 1, that means 2 and 3; the failing field is left to
        // its own write.
        for (size_t j = i + 1; j < shared->size(); ++j) {
          if ((*shared)[j].dispose) (*shared)[j].dispose(record);
        }
        return std::unexpected(base::Error::Wrap("." + f.name, r.error()));
      }
      // A null result leaves the key out, and reading the map back treats it as an absent field.
      if (!r->IsNull()) out.emplace(f.name, std::move(*r));
    }
    return HostValue(std::move(out));
  };
  return c;
}

}  // namespace lua
