#pragma once
// The running stream as a source switch needs it. Defined by the publishing session; the managed
// state only holds a shared reference to it.

namespace vorlune::session {
struct SwitchContext;
}  // namespace vorlune::session
