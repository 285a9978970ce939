package com.brelon.camhelper;

import com.brelon.camhelper.WireChannel.Reply;
import com.brelon.camhelper.WireChannel.Request;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.function.Function;
import java.util.function.IntUnaryOperator;

/**
 * What the camera kinds' wire clients share: the kind's pair of connections, a request that
 * answers its payload or nothing, and the callback messages handed to the client's upcalls.
 */
abstract class WireClient implements AutoCloseable {
    private final WireChannel wire;

    /**
     * Connects to the helper listening on the loopback interface at that port, for the camera kind
     * whose request and callback channels have these module ids. {@code valueCount} gives the
     * number of int32 values of each message type on that callback channel (it throws for a type
     * the channel does not carry).
     */
    WireClient(int port, int module, int callbackModule, IntUnaryOperator valueCount, String name)
            throws IOException {
        wire = new WireChannel(port, module, callbackModule, valueCount, this::upcall, name);
    }

    @Override
    public void close() throws IOException {
        wire.close();
    }

    /** One callback message, on the client's callback thread: its type and its values. */
    abstract void upcall(int type, ByteBuffer values);

    final <T> T call(int method, Request request, Function<Reply, T> payload) {
        return wire.call(method, request, payload);
    }

    /** A request whose reply has no payload. */
    final void call(int method, Request request) {
        wire.call(method, request, r -> null);
    }
}
