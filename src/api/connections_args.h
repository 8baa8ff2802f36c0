// Argument decoding of the catalogue's record types: the catalogue's strict readers,
// their failures reported as the dispatcher's argument errors.
#pragma once

#include "domain/connections/connection_group.h"
#include "base/dispatcher/arg_decode.h"
#include "services/connections/transfer.h"

namespace quorvelin::lib {

// `Read` is a template argument, so each record type gets its own decode bound to its reader at
// compile time. A JsonError becomes an ArgDecodeError with the same message, while other
// exceptions pass through unchanged.
template <class T, T (*Read)(const Json&)>
struct CatalogueArgDecode {
  static T decode(const Json& v) {
    try {
      return Read(v);
    } catch (const support::json::JsonError& e) {
      throw ArgDecodeError(e.what());
    }
  }
};

// The specialisations must be visible before `call.required<T>` is first used for the type, so
// command files that decode these types include this header.
template <>
struct ArgDecode<domain::ConnectionFormData>
    : CatalogueArgDecode<domain::ConnectionFormData, &domain::ConnectionFormData::from_json> {};
template <>
struct ArgDecode<domain::ConnectionPatchData>
    : CatalogueArgDecode<domain::ConnectionPatchData, &domain::ConnectionPatchData::from_json> {};
template <>
struct ArgDecode<domain::GroupFormData> : CatalogueArgDecode<domain::GroupFormData, &domain::GroupFormData::from_json> {};
template <>
struct ArgDecode<domain::ConnectionTagFormData>
    : CatalogueArgDecode<domain::ConnectionTagFormData, &domain::ConnectionTagFormData::from_json> {};
template <>
struct ArgDecode<services::connections::ExportScope>
    : CatalogueArgDecode<services::connections::ExportScope, &services::connections::ExportScope::from_json> {};
// The reader here is a free function, which works because `Read` accepts any function with the
// signature `T(const Json&)`.
template <>
struct ArgDecode<services::connections::ImportConflictStrategy>
    : CatalogueArgDecode<services::connections::ImportConflictStrategy, &services::connections::read_import_strategy> {};

}  // namespace quorvelin::lib
