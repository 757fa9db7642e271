/*
 * Defines the process's single run state, whose destruction at normal exit releases what its list
 * still holds.
 */
#include "core/run.h"

RunState thisrun;
