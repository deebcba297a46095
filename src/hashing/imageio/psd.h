// Reader of layered Photoshop documents: the merged picture and the layer tree.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "hashing/imageio/image.h"
#include "hashing/imageio/source.h"

namespace vexo::imageio {

struct PsdLayer {
  std::string name;
  // Visible when bit 1 (value 2) of the layer flags is clear.
  bool visible = true;
  // An open or closed folder; its children follow in file order.
  bool is_folder = false;
  std::vector<PsdLayer> children;
  // The layer's pixels placed at its rectangle on the canvas (the bounds are
  // the layer rectangle); empty for folders and layers without pixels.
  Image image;
};

struct PsdDocument {
  int version = 1;  // 1 for documents, 2 for large documents
  int width = 0;
  int height = 0;
  // Top-level layers in file order, bottom-most first.
  std::vector<PsdLayer> layers;
};

// The merged picture stored in the document (layer pictures are skipped).
Result<Image> DecodePsdMerged(const ByteSource& src);

// The whole layer tree with every layer's picture.
Result<PsdDocument> ReadPsdLayers(const ByteSource& src);

}  // namespace vexo::imageio
