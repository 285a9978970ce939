package launchertest;

/** A main that ends with an exception. */
public final class ThrowingMain {
  public static void main(String[] args) {
    throw new IllegalStateException("thrown by main");
  }
}
