// How one entry of a handler ends, and the one place where that becomes the
// operation's ending.
//
// A handler's states are an enum class of its design's state numbers, and each state
// has one function that answers a Next:
//   Started(s)     a drive step has been handed to NextState; its end enters state s
//   GoTo(s)        the handler goes on in state s at once (GotoState)
//   Complete(st)   the operation is complete with st
//   Return(st)     the handler answers st and leaves the operation uncompleted
// A recogniser's states end the recognition with Recognised(st) or NotRecognised();
// its frame (RunRecogniser, HandlerFrames.h) hands every Next to the recogniser's
// ending, which decides about completion itself. Every other handler ends its entry
// with EndState.
#pragma once

#include <type_traits>

#include "qzservice/Operation.h"

// Every handler's first entry: the state a new operation starts in.
inline constexpr DWORD kFirstEntry = 0;

// How a state of a recogniser ended.
enum class RecogniserOutcome {
    Continue,       // a step was started, or the state moved on
    Recognised,     // the last state updated the volume's state
    NotRecognised,  // the tape is not of this format, without a failure
};

struct Next {
    enum class Kind { Step, Goto, Complete, Return };

    Kind kind = Kind::Return;
    DWORD state = 0;  // Step, Goto: the state the handler is entered in next
    CStatus status;   // Complete, Return
    // A recogniser's Complete: whether the tape was recognised.
    RecogniserOutcome outcome = RecogniserOutcome::Continue;
};

template <typename State>
    requires std::is_enum_v<State>
Next Started(State next)
{
    return {Next::Kind::Step, static_cast<DWORD>(next), CStatus(), RecogniserOutcome::Continue};
}

template <typename State>
    requires std::is_enum_v<State>
Next GoTo(State next)
{
    return {Next::Kind::Goto, static_cast<DWORD>(next), CStatus(), RecogniserOutcome::Continue};
}

inline Next Complete(const CStatus& status)
{
    return {Next::Kind::Complete, 0, status, RecogniserOutcome::Continue};
}

inline Next Return(const CStatus& status)
{
    return {Next::Kind::Return, 0, status, RecogniserOutcome::Continue};
}

// Complete(status) on success; a failure is answered without completing.
inline Next CompleteOnSuccess(const CStatus& status)
{
    return status.IsSuccess() ? Complete(status) : Return(status);
}

// Hands a drive step to NextState with the state that its end enters.
template <typename State>
    requires std::is_enum_v<State>
Next StartStep(COperation& op, const COperationStatus& step, State next)
{
    op.NextState(step, static_cast<DWORD>(next));
    return Started(next);
}

// A step has been asked for with `status`: Started(next) when that succeeded, else
// Return(status).
template <typename State>
    requires std::is_enum_v<State>
Next StepStarted(const CStatus& status, State next)
{
    return status.IsFailure() ? Return(status) : Started(next);
}

// The recogniser's last state: the volume-state update answered `status`.
inline Next Recognised(const CStatus& status)
{
    return {Next::Kind::Complete, 0, status, RecogniserOutcome::Recognised};
}

// The tape is not of this format, without a failure.
inline Next NotRecognised()
{
    return {Next::Kind::Complete, 0, CStatus(), RecogniserOutcome::NotRecognised};
}

// The operation's ending of a state: nothing more after a started step, GotoState,
// Complete with the status, or the status alone. Answers what the handler answers.
inline CStatus EndState(COperation& op, const Next& next)
{
    switch (next.kind) {
    case Next::Kind::Step:
        return CStatus();
    case Next::Kind::Goto:
        return op.GotoState(next.state);
    case Next::Kind::Complete:
        op.Complete(next.status, 0, nullptr);
        return next.status;
    case Next::Kind::Return:
        break;
    }
    return next.status;
}
