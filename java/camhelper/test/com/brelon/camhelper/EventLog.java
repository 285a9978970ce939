package com.brelon.camhelper;

import java.util.ArrayList;
import java.util.List;

/** The upcalls one road has received, in order, each as a line such as "progress 50". */
class EventLog {
    final String name;
    private final List<String> events = new ArrayList<>();

    EventLog(String name) {
        this.name = name;
    }

    @Override
    public String toString() {
        return name;
    }

    synchronized void note(String event) {
        events.add(event);
        notifyAll();
    }

    /** Everything recorded so far, and from now on nothing of it. */
    synchronized List<String> takeEvents() {
        List<String> seen = new ArrayList<>(events);
        events.clear();
        return seen;
    }

    /** Waits until an event equal to `last` has been recorded; answers the events up to it. */
    synchronized List<String> awaitEvent(String last) throws InterruptedException {
        long end = System.currentTimeMillis() + 20_000;
        while (!events.contains(last)) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) {
                throw new AssertionError("no \"" + last + "\" on " + name + ": " + events);
            }
            wait(left);
        }
        return takeEvents();
    }
}
