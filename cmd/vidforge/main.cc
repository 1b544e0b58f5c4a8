#include "vidforge/app/app.h"

int main(int argc, char** argv) { return vf::app::Run(argc, argv); }
