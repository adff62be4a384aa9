#pragma once

// One builder class per encoder family; each overrides build() only (the table in clip-graph-select.cpp
// picks the class by projector type).

#include "../clip-graph.h"

struct clip_graph_llava : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_siglip : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_minicpmv : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_minicpmv4_6 : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_pixtral : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_paddleocr : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_vomba4 : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};
