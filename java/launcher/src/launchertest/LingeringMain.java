package launchertest;

/** A main that returns at once while a non-daemon thread it started goes on. */
public final class LingeringMain {
  public static void main(String[] args) {
    Thread worker = new Thread(() -> {
      try {
        Thread.sleep(1500);
      } catch (InterruptedException e) {
        return;
      }
      System.out.println("worker done");
    });
    worker.setDaemon(false);
    worker.start();
    System.out.println("main returned");
  }
}
