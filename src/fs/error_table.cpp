/*
 * Two linear searches over the same pair of tables, one from code to kind and one back; both try
 * the layer's own codes before the caller's rows, so no platform row can change what an own code
 * means.
 */
#include "fs/error_table.h"

namespace ostrabel {
namespace {

// Each code and each kind stands here once, so for these rows the two lookups undo each other.
constexpr ErrorKindRow kOwnCodes[] = {
    {kErrorNotAsListed, FsError::kNotAsListed},
    {kErrorCannotExchange, FsError::kCannotExchange},
    {kErrorInUse, FsError::kInUse},
    {kErrorCannotGuard, FsError::kCannotGuard},
    {kErrorGuardBlind, FsError::kGuardBlind},
    {kErrorCannotShare, FsError::kCannotShare},
    {kErrorNotSame, FsError::kNotSame},
    {kErrorNotMade, FsError::kNotMade},
};

}  // namespace

FsError KindByTable(uint32_t code, const ErrorKindRow* rows, size_t count) {
  for (const ErrorKindRow& row : kOwnCodes) {
    if (row.code == code) return row.kind;
  }
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].code == code) return rows[i].kind;
  }
  // Code 0 has no row among the own codes, so it reads as kNone only if the caller's rows say so.
  return FsError::kOther;
}

uint32_t CodeByTable(FsError kind, const ErrorKindRow* rows, size_t count, uint32_t other) {
  for (const ErrorKindRow& row : kOwnCodes) {
    if (row.kind == kind) return row.code;
  }
  // Where several codes share a kind, the order of the caller's rows decides which one comes back.
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].kind == kind) return rows[i].code;
  }
  return other;
}

}  // namespace ostrabel
