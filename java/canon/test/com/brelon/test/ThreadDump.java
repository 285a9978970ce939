package com.brelon.test;

import java.util.Map;

/** Every thread's stack, for a test that finds a call that does not return. */
public final class ThreadDump {
    private ThreadDump() {}

    public static String allStacks() {
        StringBuilder text = new StringBuilder();
        for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
            text.append('"').append(e.getKey().getName()).append("\" ")
                    .append(e.getKey().getState()).append('\n');
            for (StackTraceElement frame : e.getValue()) {
                text.append("    at ").append(frame).append('\n');
            }
        }
        return text.toString();
    }
}
