# Stops R's API entry points when a thread other than the main one (gdb's
# thread 1) reaches them; armed once the package's .Call routine is entered.
set pagination off
set language c
set confirm off
set breakpoint pending on
handle SIGPIPE SIGUSR1 SIGUSR2 nostop noprint pass
break _quillmar_window_regression_cpp
commands
  silent
  enable
  continue
end
break Rf_allocVector3 if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_allocVector3 (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_allocMatrix if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_allocMatrix (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_allocList if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_allocList (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break R_CheckUserInterrupt if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: R_CheckUserInterrupt (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break R_ProcessEvents if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: R_ProcessEvents (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_onintr if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_onintr (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_protect if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_protect (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_unprotect if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_unprotect (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break R_PreserveObject if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: R_PreserveObject (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break R_ReleaseObject if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: R_ReleaseObject (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rprintf if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rprintf (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break REprintf if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: REprintf (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rvprintf if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rvprintf (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break REvprintf if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: REvprintf (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_error if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_error (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_errorcall if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_errorcall (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_warning if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_warning (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_warningcall if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_warningcall (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_eval if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_eval (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_coerceVector if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_coerceVector (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_getAttrib if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_getAttrib (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_setAttrib if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_setAttrib (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_mkChar if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_mkChar (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_mkCharCE if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_mkCharCE (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_mkCharLenCE if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_mkCharLenCE (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break R_ToplevelExec if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: R_ToplevelExec (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break R_UnwindProtect if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: R_UnwindProtect (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break SET_VECTOR_ELT if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: SET_VECTOR_ELT (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break VECTOR_ELT if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: VECTOR_ELT (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break SET_STRING_ELT if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: SET_STRING_ELT (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_duplicate if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_duplicate (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break Rf_install if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: Rf_install (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
break R_gc if $_thread != 1
commands
  silent
  printf "R API REACHED OFF THE MAIN THREAD: R_gc (thread %d)\n", $_thread
  bt 12
  continue
end
disable $bpnum
info breakpoints
