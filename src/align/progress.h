// The progress reporter (console/progress.h) under the names the alignment and
// training code use.
#pragma once

#include "console/progress.h"

namespace lumra::align {

using console::EtaPriorTable;
using console::IterationReport;
using console::kEtaPriors;
using console::kEtaPriorsGpu;
using console::make_progress_callback;
using console::PassGuard;
using console::PlanStage;
using console::PlanStep;
using console::ProgressCallback;
using console::ProgressOptions;
using console::ProgressPlan;
using console::ProgressReporter;
using console::ProgressState;
using console::ProgressUpdate;
using console::RunOutcome;
using console::RunStep;

}  // namespace lumra::align
