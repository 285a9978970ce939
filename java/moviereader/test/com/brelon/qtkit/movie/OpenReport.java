package com.brelon.qtkit.movie;

import com.brelon.sim.QTKitSim;

/**
 * Main class for MainThreadTest's child processes: opens the movie named by its argument and prints
 * on which thread the opening ran, with the process id and the caller's thread.
 */
public final class OpenReport {
    public static void main(String[] args) {
        QTKitMovie qt = new QTKitMovie();
        long h = qt.GetMovie(args[0]);
        System.out.println("handle=" + (h != 0) + " width=" + qt.GetMovieWidth(h) + " opened-on="
                           + QTKitSim.lastOpenThread() + " pid=" + ProcessHandle.current().pid()
                           + " caller=" + QTKitSim.currentThread());
        System.out.flush();
        qt.FreeMovie(h);
        // The launcher's process ends with the application, as its main thread's run loop never does.
        System.exit(0);
    }
}
