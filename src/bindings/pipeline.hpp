// VornPipeline: a Python handle on the effect chain shared with an encoder
// or decoder (and with every other handle on it).
#pragma once

#include <pybind11/pybind11.h>

#include "audio/pipeline/pipeline.hpp"

namespace vorn::bindings {

namespace py = pybind11;

struct PyPipeline {
  audio::PipelinePtr pipeline;
};

// The registered class. Binding files of the individual effects add their
// insert and set methods through a `bind_pipeline_<effect>(PipelineClass&)`
// function called from `bind_pipeline` before the method descriptors are
// installed.
using PipelineClass = py::class_<PyPipeline>;

void bind_pipeline_vad(PipelineClass& cls);  // vad_config.cpp
void bind_pipeline_apm(PipelineClass& cls);  // apm_config.cpp
void bind_pipeline_vi(PipelineClass& cls);   // vi_config.cpp

}  // namespace vorn::bindings
