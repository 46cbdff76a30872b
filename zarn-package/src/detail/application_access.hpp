// The reader's way to the model's private blob digest map, which it fills alongside
// `blobs` (the one operation beside `add_blob` that does).
#pragma once

#include "zarn_package/model.hpp"

namespace zarn_package::detail {

struct ApplicationAccess {
  static BlobIndexMap& blob_indices(Application& app) { return app.blob_indices_; }
};

}  // namespace zarn_package::detail
