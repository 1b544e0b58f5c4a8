/*
 * Entry point: passes the arguments to pipeworker_app::Run and returns its status.
 */
#include "pipeworker/app/app.h"

int main(int argc, char** argv) { return vf::pipeworker_app::Run(argc, argv); }
