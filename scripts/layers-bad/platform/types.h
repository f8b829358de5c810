// A sample the layer check must refuse (scripts/check-layers.sh): see store/read.h.
#pragma once
