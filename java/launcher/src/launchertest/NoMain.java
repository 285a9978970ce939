package launchertest;

/** A class without a static main. */
public final class NoMain {
  public void main(String[] args) {}
}
