package launchertest;

/** Prints how deep main's thread can recurse: a measure of its stack size. */
public final class StackDepth {
  static int depth;

  static void recurse() {
    depth++;
    recurse();
  }

  public static void main(String[] args) {
    try {
      recurse();
    } catch (StackOverflowError e) {
      System.out.println("depth " + depth);
    }
  }
}
