// velkorn-render: one rendering job of the local renderer (see
// render_job in render.h), started by the Renderer module beside which it
// lies, so that a job can be ended at its deadline.
#include "render.h"

int main(int argc, char** argv) { return vkplat::render_job(argc, argv); }
